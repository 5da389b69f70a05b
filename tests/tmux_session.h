// TmuxSession: runs a program on a terminal of fixed size, for the tests that
// look at the console screen.
//
// Each session has a tmux server of its own (a private socket in a temporary
// folder), so tests never share one. The program runs in the session's only
// pane under a small wrapper shell that records the program's process id and,
// when it ends, its exit status; the pane then stays open (empty of the
// program's screen) until the session goes away, which ends the server and
// everything in it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace testing_support {

struct TmuxOptions {
  std::string program;
  std::vector<std::string> args;
  std::string cwd;                             // "" keeps the test's folder
  std::map<std::string, std::string> env_set;  // set for the program only
  std::vector<std::string> env_unset;          // removed for the program only
  std::string hostname;  // when set, the program runs in a UTS namespace with this host name
  int width = 200;
  int height = 40;
};

class TmuxSession {
 public:
  explicit TmuxSession(const TmuxOptions& options);
  ~TmuxSession();
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  // The screen's rows, trailing blanks cut. With `escapes`, colours and other
  // attributes come as SGR escape sequences.
  std::vector<std::string> Rows(bool escapes = false) const;

  // Keys by tmux name ("C-c"), or raw bytes given in hexadecimal ("1c").
  void SendKeys(const std::string& key) const;
  void SendBytes(const std::string& hex) const;

  // Polls the screen until `ready` holds for its rows; false at the timeout.
  bool WaitForScreen(const std::function<bool(const std::vector<std::string>&)>& ready,
                     std::chrono::milliseconds timeout) const;
  // Polls until `text` is on row `row`; false at the timeout.
  bool WaitForRowText(int row, const std::string& text, std::chrono::milliseconds timeout) const;

  // The program's process id once the wrapper has recorded it; -1 at the timeout.
  pid_t WaitForPid(std::chrono::milliseconds timeout) const;

  // The program's exit status once it has ended (128 + n for a signal n).
  std::optional<int> ExitStatus() const;
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout) const;

 private:
  RunResult Tmux(std::vector<std::string> args) const;

  ScopedTempDir dir_;
  std::string socket_;
  std::string status_file_;
  std::string pid_file_;
};

// The foreground colour in effect at (`row`, `column`) of a screen captured
// with escapes, numbered as the screen numbers colours (0 default, 1 black
// ... 8 white); -1 when the row is shorter. The capture sets a colour only
// where it changes, so the rows above count too.
int ForegroundAt(const std::vector<std::string>& escaped_rows, int row, int column);

}  // namespace testing_support
