/*
 * Drives a program through a private tmux server whose socket sits in the session's own temporary
 * folder. The constructor writes a sh wrapper that records the program's pid and exit status in
 * files. Each file is written to a .tmp name and moved into place, so a reader sees either nothing
 * or the whole number. Every tmux command goes through Tmux(), which uses Run(). The Wait helpers
 * capture the pane or re-read the files every kPoll until their deadline. ForegroundAt reads SGR
 * colour codes from rows captured with escapes.
 */
#include "tests/tmux_session.h"

#include <sstream>
#include <stdexcept>
#include <thread>

namespace testing_support {
namespace {

constexpr char kTmux[] = "/usr/bin/tmux";
constexpr auto kPoll = std::chrono::milliseconds(50);

// Each embedded quote closes the quoted word, adds an escaped quote and reopens it: it's becomes
// 'it'\''s'.
std::string Quote(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::optional<int> ReadNumber(const std::string& path) {
  std::string text = ReadFileOrEmpty(path);
  // echo ends the number with a newline; text without one counts as not yet written.
  if (text.empty() || text.back() != '\n') return std::nullopt;
  return std::stoi(text);
}

}  // namespace

TmuxSession::TmuxSession(const TmuxOptions& options) {
  // dir_ is declared first among the members, so the temporary folder exists before these paths
  // are built from it.
  socket_ = dir_.path() + "/tmux.sock";
  status_file_ = dir_.path() + "/status";
  pid_file_ = dir_.path() + "/pid";
  std::string config = dir_.path() + "/tmux.conf";
  // No status bar: the pane is the whole terminal.
  WriteFileOrDie(config, "set -g status off\nset -g history-limit 0\n");

  std::ostringstream script;
  script << "#!/bin/sh\n";
  // Keys that end the program must not end the wrapper before it records the status.
  script << "trap : INT QUIT\n";
  // A folder that cannot be entered ends the wrapper with 127 before the program starts.
  if (!options.cwd.empty()) script << "cd " << Quote(options.cwd) << " || exit 127\n";
  // Names are written unquoted, so they must be valid shell variable names; only the values are
  // quoted.
  for (const auto& name : options.env_unset) script << "unset " << name << "\n";
  for (const auto& [name, value] : options.env_set) {
    script << "export " << name << "=" << Quote(value) << "\n";
  }
  // The inner shell records its id and becomes the program (unshare does not fork).
  script << "sh -c 'echo $$ > \"$0.tmp\" && mv \"$0.tmp\" \"$0\" && exec \"$@\"' "
         << Quote(pid_file_);
  // unshare and the hostname shell both exec, so the pid that the inner shell wrote is still the
  // program's.
  if (!options.hostname.empty()) {
    script << " unshare -u sh -c 'hostname \"$0\" && exec \"$@\"' " << Quote(options.hostname);
  }
  script << " " << Quote(options.program);
  for (const auto& arg : options.args) script << " " << Quote(arg);
  script << "\n";
  // $? holds the program's status, which the shell reports as 128 + n for a signal n.
  script << "echo $? > " << Quote(status_file_ + ".tmp") << " && mv "
         << Quote(status_file_ + ".tmp") << " " << Quote(status_file_) << "\n";
  // sleep keeps the pane, and with it the session and server, alive after the program ends;
  // kill-server in the destructor ends it.
  script << "exec sleep 3600\n";
  std::string wrapper = dir_.path() + "/run.sh";
  WriteFileOrDie(wrapper, script.str());

  // A loaded machine now and then fails to bring a fresh tmux server up in
  // time; a few more tries keep such a hiccup from failing the test.
  RunResult started;
  for (int attempt = 0; attempt < 3; ++attempt) {
    started = Tmux({"-f", config, "new-session", "-d", "-x", std::to_string(options.width), "-y",
                    std::to_string(options.height), "sh " + Quote(wrapper)});
    if (started.exit_status == 0) break;
    // kill-server clears a server left half started on the socket before the next try.
    Tmux({"kill-server"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // Only the last attempt's stderr goes into the message.
  if (started.exit_status != 0) throw std::runtime_error("tmux new-session failed: " + started.err);
}

TmuxSession::~TmuxSession() { Tmux({"kill-server"}); }

RunResult TmuxSession::Tmux(std::vector<std::string> args) const {
  RunOptions run;
  run.program = kTmux;
  // -S points every command at this session's private server; -u makes tmux treat the terminal as
  // UTF-8.
  run.args = {"-u", "-S", socket_};
  run.args.insert(run.args.end(), args.begin(), args.end());
  run.env_set = {{"LANG", "C.UTF-8"}};
  // With TMUX unset, tmux does not treat the command as nested when the tests themselves run
  // inside tmux.
  run.env_unset = {"TMUX"};
  run.timeout = std::chrono::seconds(10);
  return Run(run);
}

std::vector<std::string> TmuxSession::Rows(bool escapes) const {
  std::vector<std::string> args = {"capture-pane", "-p"};
  if (escapes) args.push_back("-e");
  // A failed capture has empty output and so yields no rows.
  RunResult captured = Tmux(args);
  std::vector<std::string> rows;
  std::istringstream in(captured.out);
  for (std::string row; std::getline(in, row);) rows.push_back(row);
  return rows;
}

void TmuxSession::SendKeys(const std::string& key) const { Tmux({"send-keys", key}); }

void TmuxSession::SendBytes(const std::string& hex) const { Tmux({"send-keys", "-H", hex}); }

bool TmuxSession::WaitForScreen(const std::function<bool(const std::vector<std::string>&)>& ready,
                                std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The screen is checked before the deadline is, so even a zero timeout gets one check.
    if (ready(Rows())) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

bool TmuxSession::WaitForRowText(int row, const std::string& text,
                                 std::chrono::milliseconds timeout) const {
  return WaitForScreen(
      [&](const std::vector<std::string>& rows) {
        // A row not yet present in the capture counts as not ready, not as an error.
        return static_cast<int>(rows.size()) > row && rows[row].find(text) != std::string::npos;
      },
      timeout);
}

pid_t TmuxSession::WaitForPid(std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto pid = ReadNumber(pid_file_)) return static_cast<pid_t>(*pid);
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(kPoll);
  }
}

std::optional<int> TmuxSession::ExitStatus() const { return ReadNumber(status_file_); }

std::optional<int> TmuxSession::WaitForExit(std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto status = ExitStatus()) return status;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(kPoll);
  }
}

int ForegroundAt(const std::vector<std::string>& escaped_rows, int row, int column) {
  // Colour starts at the default and carries over from row to row.
  int color = 0;
  for (int r = 0; r <= row && r < static_cast<int>(escaped_rows.size()); ++r) {
    const std::string& text = escaped_rows[r];
    int at = 0;
    for (size_t i = 0; i < text.size();) {
      if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
        // Parameters are digits and ';'; the first other character ends the sequence.
        size_t end = text.find_first_not_of("0123456789;", i + 2);
        // An unterminated sequence ends the scan of this row.
        if (end == std::string::npos) break;
        // Only sequences ending in 'm' change the colour; other sequences are skipped without
        // counting a column.
        if (text[end] == 'm') {
          std::istringstream codes(text.substr(i + 2, end - i - 2));
          std::string code;
          while (std::getline(codes, code, ';')) {
            // An empty parameter counts as 0, so "\x1b[m" resets to the default.
            int n = code.empty() ? 0 : std::stoi(code);
            if (n == 0 || n == 39) color = 0;
            // Normal and bright colours map to the same numbers: 31 gives 2 and so does 91. Other
            // codes, such as backgrounds 40 to 47, are ignored.
            if (n >= 30 && n <= 37) color = n - 29;
            if (n >= 90 && n <= 97) color = n - 89;
          }
        }
        i = end + 1;
        continue;
      }
      // column counts characters, not bytes, because of the continuation skip below.
      if (r == row && at == column) return color;
      ++i;
      // Continuation bytes of a UTF-8 character take no column of their own.
      while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
      ++at;
    }
  }
  return -1;
}

}  // namespace testing_support
