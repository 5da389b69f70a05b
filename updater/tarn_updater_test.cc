/*
 * Tests the command-line parse on its own, then run copies of the built program in fresh temporary
 * installation folders and check what those runs leave behind. Some runs go straight to the
 * program and end before the console opens. Others run on a tmux terminal inside a network
 * namespace of their own, waiting for the event loop's time line and then sending Ctrl-C. ReadLog
 * turns the JSON log into level-and-text pairs. The tests then check which levels appear, the
 * order of key lines, the prepared folders and the exit status.
 */
#include "updater/tarn_updater.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>
#include <vector>

#include "build_values.h"
#include "tests/test_support.h"
#include "tests/tmux_session.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
using testing_support::ReadFileOrEmpty;
using testing_support::RunResult;
using testing_support::ScopedTempDir;

// Only the exact lower-case word "safemode" switches off normal mode, and an extra word is kept
// only from one non-empty word or from "safemode" followed by a non-empty word. Any other shape
// gives the defaults: {"safemode", ""} stays in normal mode with an empty word, because the second
// branch needs a non-empty word.
TEST(ParseCommandLine, ModeAndExtraWord) {
  struct Case {
    std::vector<std::string> words;
    bool normal_mode;
    std::string optional_argument;
  } cases[] = {
      {{}, true, ""},
      {{"safemode"}, false, ""},
      {{"safemode", "centre1"}, false, "CENTRE1"},
      {{"centre1"}, true, "CENTRE1"},
      {{"SAFEMODE"}, true, "SAFEMODE"},
      {{"SafeMode"}, true, "SAFEMODE"},
      {{"safemode "}, true, "SAFEMODE "},
      {{""}, true, ""},
      {{"safemode", ""}, true, ""},
      {{"a", "b"}, true, ""},
      {{"safemode", "a", "b"}, true, ""},
      {{"a", "b", "c"}, true, ""},
      {{"SAFEMODE", "centre1"}, true, ""},
      {{"", "centre1"}, true, ""},
      // Simple one-to-one mapping: letters without a single upper-case form stay.
      {{"straße"}, true, "STRAßE"},
      {{"safemode", "école-été"}, false, "ÉCOLE-ÉTÉ"},
      {{"ωµſǆ"}, true, "ΩΜSǄ"},
      {{"centre_1.x~9"}, true, "CENTRE_1.X~9"},
  };
  for (const Case& c : cases) {
    CommandLine line = ParseCommandLine(c.words);
    // The words are printed with each failure, so a failing row of the table can be found.
    EXPECT_EQ(c.normal_mode, line.normal_mode) << testing::PrintToString(c.words);
    EXPECT_EQ(c.optional_argument, line.optional_argument) << testing::PrintToString(c.words);
  }
}

// One log line: its level and the message's part after the position, which
// is checked to have the "name.cc:<line>[" form.
struct LogLine {
  // The log's "L" field, or "unreadable" or "unpositioned" for lines that do not fit the expected
  // form.
  std::string level;
  // The text between the first '[' and the closing ']' of the message.
  std::string values;
  bool operator==(const LogLine&) const = default;
};

// Lets gtest print LogLine values when an EXPECT_EQ on whole vectors fails.
void PrintTo(const LogLine& line, std::ostream* out) { *out << line.level << " " << line.values; }

// Splits the file on newlines and parses each line as JSON without exceptions. For example, the
// message "tarn_updater.cc:57[Client:  X]" has its '[' after the digits "57" and a trailing ']',
// so it becomes values "Client:  X". A final newline adds no empty entry, because start then
// equals the size.
std::vector<LogLine> ReadLog(const std::string& path) {
  std::vector<LogLine> lines;
  std::string content = ReadFileOrEmpty(path);
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    nlohmann::json parsed =
        nlohmann::json::parse(content.substr(start, end - start), nullptr, false);
    // The next start is set before any continue, so unreadable lines still advance the loop.
    start = end + 1;
    if (!parsed.is_object() || !parsed["M"].is_string() || !parsed["L"].is_string()) {
      lines.push_back({"unreadable", ""});
      continue;
    }
    std::string message = parsed["M"];
    size_t open = message.find('[');
    // When there is no '[', open is npos and rfind searches the whole message; positioned still
    // ends up false because open is npos.
    size_t colon = message.rfind(':', open);
    bool positioned = open != std::string::npos && colon != std::string::npos && colon + 1 < open &&
                      message.substr(colon + 1, open - colon - 1).find_first_not_of("0123456789") ==
                          std::string::npos &&
                      message.back() == ']';
    if (!positioned) {
      lines.push_back({"unpositioned", message});
      continue;
    }
    lines.push_back({parsed["L"], message.substr(open + 1, message.size() - open - 2)});
  }
  return lines;
}

bool Contains(const std::vector<LogLine>& lines, const LogLine& want) {
  // Both fields must match exactly, so the level and the full text after the position count.
  return std::find(lines.begin(), lines.end(), want) != lines.end();
}

// A fresh installation folder holding a copy of the program.
class Installation {
 public:
  // The program is copied into the temporary folder and run from there, so its relative paths,
  // such as logs/ and ./metabase, stay inside that folder.
  Installation() : program_(dir_.path() + "/zel-server") {
    fs::copy_file(testing_support::ServerBinary(), program_);
  }

  const std::string& path() const { return dir_.path(); }
  std::string Log() const { return path() + "/logs/updater.log"; }

  RunResult Run(std::vector<std::string> args,
                std::function<void(int pid)> while_running = nullptr) const {
    testing_support::RunOptions options;
    options.program = program_;
    options.args = std::move(args);
    options.cwd = path();
    // TZ is fixed so time-dependent output does not depend on the machine running the test.
    options.env_set = {{"TZ", "UTC"}};
    options.while_running = std::move(while_running);
    return testing_support::Run(options);
  }

  // Runs the program on a terminal until its event loop runs (the time line
  // has replaced the status line), then stops it with Ctrl-C. The error
  // stream is kept in `err`.
  RunResult RunOnTerminal(const std::vector<std::string>& args) const {
    testing_support::TmuxOptions options;
    // Each run has a network of its own, so that runs side by side each have
    // port 8888 to themselves.
    options.program = "/usr/bin/unshare";
    // "sh" becomes $0, so the test's words arrive as "$@". Bringing up lo gives the new namespace
    // a working loopback, and the program's error stream goes to stderr.txt.
    options.args = {"-n", "/bin/sh", "-c",
                    "ip link set lo up; exec ./zel-server \"$@\" 2>stderr.txt", "sh"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.cwd = path();
    options.env_set = {{"TZ", "UTC"}, {"TERM", "xterm"}};
    testing_support::TmuxSession session(options);
    RunResult result;
    // Row 20 is polled for up to 60 s. If the time line never appears, no Ctrl-C is sent, and the
    // exit status becomes -1 when the program has not ended within 10 s.
    if (session.WaitForRowText(20, " Current Time is : ", std::chrono::seconds(60))) {
      session.SendKeys("C-c");
    }
    std::optional<int> status = session.WaitForExit(std::chrono::seconds(10));
    // -1 marks a program that did not exit in time.
    result.exit_status = status.value_or(-1);
    result.err = ReadFileOrEmpty(path() + "/stderr.txt");
    return result;
  }

 private:
  ScopedTempDir dir_;
  std::string program_;
};

const std::string kVersionLine = std::string("The current version : ") + build::kBuildVersion;

// The debug flag follows the parse table: only cases whose mode comes out false may, and must,
// write DEBUG lines.
TEST(StartUp, SafeModeWritesDebugLinesAndNormalModeOnlyErrorLines) {
  struct Case {
    std::vector<std::string> words;
    bool debug;
  } cases[] = {
      {{}, false},           {{"safemode"}, true},      {{"safemode", "centre1"}, true},
      {{"SAFEMODE"}, false}, {{"safemode", ""}, false}, {{"centre1"}, false},
  };
  // The runs take their full pause each, so they run side by side.
  std::vector<Installation> installations(std::size(cases));
  // Each lambda captures installations and cases by reference; both outlive the futures, because
  // every get() runs in this test.
  std::vector<std::future<RunResult>> runs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    runs.push_back(std::async(std::launch::async,
                              [&, i] { return installations[i].RunOnTerminal(cases[i].words); }));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(testing::PrintToString(c.words));
    // get() blocks until that run has finished on its terminal.
    RunResult run = runs[i].get();
    const Installation& installation = installations[i];
    EXPECT_EQ(0, run.exit_status) << run.err;
    EXPECT_EQ("", run.err);
    for (const char* folder : {"/metabase/ro/downloads", "/metabase/ro/framework", "/backups"}) {
      EXPECT_TRUE(fs::is_directory(installation.path() + folder)) << folder;
    }
    std::vector<LogLine> lines = ReadLog(installation.Log());
    EXPECT_TRUE(Contains(lines, {"ERROR", kVersionLine}));
    // The two spaces after "Client:" match the form these lines take in the log.
    EXPECT_TRUE(Contains(lines, {"ERROR", std::string("Client:  ") + build::kClientName}));
    EXPECT_TRUE(Contains(lines, {"ERROR", std::string("App Env:  ") + build::kAppEnv}));
    ASSERT_FALSE(lines.empty());
    // The update cycle ran: it wrote the next-check file, and the update
    // server of this build cannot be reached from the test's network, so the
    // cycle's error follows the update step's own line, on a line of its own.
    EXPECT_TRUE(fs::is_regular_file(installation.path() + "/updates/cktime"));
    // The URL part after "time=" varies from run to run, so only the line's start is compared.
    const std::string failed_start = std::string("Failed To Update: \n\tGet \"") + build::kApiURL +
                                     "TARNUpdate/windows-amd64.json?time=";
    auto failed = std::find_if(lines.begin(), lines.end(), [&](const LogLine& line) {
      return line.level == "ERROR" && line.values.rfind(failed_start, 0) == 0;
    });
    ASSERT_NE(lines.end(), failed) << failed_start;
    // The search stops at the failure line, which proves the fetch error was written before it.
    EXPECT_TRUE(std::find(lines.begin(), failed,
                          LogLine{"ERROR", "Error While Fetching Update Info"}) != failed);
    // The closing line of start-up comes after the cycle's error (the
    // background tasks that the cycle started may still write after it).
    EXPECT_TRUE(std::find(failed, lines.end(), LogLine{"ERROR", "Next run, the version will be : "}) !=
                lines.end());
    int debug_lines = 0;
    for (const LogLine& line : lines) {
      // Any level other than ERROR, or DEBUG when debug is on, fails the test.
      EXPECT_TRUE(line.level == "ERROR" || (c.debug && line.level == "DEBUG")) << line.level;
      debug_lines += line.level == "DEBUG";
    }
    if (c.debug) {
      EXPECT_GT(debug_lines, 0);
      EXPECT_TRUE(Contains(lines, {"DEBUG", "Executable Path:  " + installation.path()}));
      EXPECT_TRUE(Contains(lines, {"DEBUG", "ChangeFilePermissions() started "}));
      char host[256] = {};
      gethostname(host, sizeof host - 1);
      std::string name = host;
      // Only the part of the host name before the first dot is expected.
      name = name.substr(0, name.find('.'));
      EXPECT_TRUE(Contains(lines, {"DEBUG", "hostname: " + name}));
    }
  }
}

// The downloads and backups folders are created in advance with mode 0700. The framework folder is
// a link to a folder whose mode cannot be changed, so preparation fails at the second folder.
// Downloads is changed and backups is never reached.
TEST(StartUp, FrameworkFolderThatCannotBeOpenedUpEndsTheRunWithZero) {
  Installation installation;
  const std::string downloads = installation.path() + "/metabase/ro/downloads";
  const std::string backups = installation.path() + "/backups";
  fs::create_directories(downloads);
  fs::create_directories(backups);
  chmod(downloads.c_str(), 0700);
  chmod(backups.c_str(), 0700);
  // The folders of a process under /proc refuse every change of mode, also to root.
  fs::create_directory_symlink("/proc/self", installation.path() + "/metabase/ro/framework");

  RunResult run = installation.Run({});
  EXPECT_EQ(0, run.exit_status) << run.err;
  EXPECT_EQ("", run.out) << "the console is never opened";

  // The umask can only be read by setting it, so it is set to zero and then restored.
  const mode_t mask = umask(0);
  umask(mask);
  struct stat st;
  ASSERT_EQ(0, stat(downloads.c_str(), &st));
  // With a umask of 022, for example, the expected mode is 0777 & ~022 = 0755.
  EXPECT_EQ(0777u & ~mask, st.st_mode & 0777u) << "the downloads folder was prepared";
  ASSERT_EQ(0, stat(backups.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777u) << "the backups folder is not touched";

  const std::string err = "chmod ./metabase/ro/framework: Operation not permitted";
  // No centre folder in this installation: the service-address step says so first.
  std::vector<LogLine> want = {{"ERROR", "Failed To get Center Details"},
                               {"ERROR", "ChangeFilePermissions() Ended With err :  " + err},
                               {"ERROR", err}};
  EXPECT_EQ(want, ReadLog(installation.Log()));
}

// With metabase as a plain file, the first folder fails with "Not a directory". Nothing later
// runs: no backups folder, no updates folder and no console.
TEST(StartUp, AFolderBelowAPlainFileEndsTheRunWithZeroBeforeTheConsole) {
  Installation installation;
  const std::string metabase = installation.path() + "/metabase";
  testing_support::WriteFileOrDie(metabase, "a file where the folder should be");

  RunResult run = installation.Run({});
  EXPECT_EQ(0, run.exit_status) << run.err;
  EXPECT_EQ("", run.out) << "the console is never opened";
  EXPECT_EQ("", run.err);
  EXPECT_EQ("a file where the folder should be", ReadFileOrEmpty(metabase));
  EXPECT_FALSE(fs::exists(installation.path() + "/backups")) << "later folders are not prepared";
  EXPECT_FALSE(fs::exists(installation.path() + "/updates")) << "no update cycle";

  const std::string err = "chmod ./metabase/ro/downloads: Not a directory";
  std::vector<LogLine> want = {{"ERROR", "Failed To get Center Details"},
                               {"ERROR", "ChangeFilePermissions() Ended With err :  " + err},
                               {"ERROR", err}};
  EXPECT_EQ(want, ReadLog(installation.Log()));
}

// With logs as a plain file, logging cannot write, but start-up goes on to the terminal. Each line
// that passes the level threshold puts one report on the error stream.
TEST(StartUp, ALogFolderThatCannotBeMadeNeverStopsTheProgram) {
  Installation installation;
  testing_support::WriteFileOrDie(installation.path() + "/logs",
                                  "a file where the folder should be");
  RunResult run = installation.RunOnTerminal({"safemode"});
  EXPECT_EQ(0, run.exit_status) << run.err;
  EXPECT_TRUE(fs::is_directory(installation.path() + "/backups")) << "the start-up went on";
  // Every line that passed the threshold was lost and reported.
  const std::string report =
      " write error: error getting log file info: stat logs/updater.log: Not a directory\n";
  size_t reports = 0;
  // Each search resumes one character past the last match, so every occurrence is counted once.
  for (size_t at = run.err.find(report); at != std::string::npos;
       at = run.err.find(report, at + 1)) {
    ++reports;
  }
  EXPECT_GE(reports, 5u) << run.err;
  size_t lines = 0;
  for (char c : run.err) lines += c == '\n';
  // Every line on the error stream must be such a report.
  EXPECT_EQ(reports, lines) << run.err;
}

}  // namespace
}  // namespace updater
