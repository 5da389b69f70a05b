// Shared helpers for the tests: scoped temporary folders, small file helpers
// and a runner that starts a program and collects its exit status and output.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// A fresh folder under the system's temporary folder, removed with everything
// in it when the object goes away. Enter() makes it the working folder for the
// object's lifetime (tests run one per process, so this is safe).
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& path() const { return path_; }
  void Enter();

 private:
  std::string path_;
  std::string previous_;
};

std::string ReadFileOrEmpty(const std::string& path);
void WriteFileOrDie(const std::string& path, const std::string& content);

struct RunOptions {
  std::string program;
  std::vector<std::string> args;
  std::string cwd;                                 // "" keeps the current folder
  std::map<std::string, std::string> env_set;      // added to or replacing the environment
  std::vector<std::string> env_unset;
  std::chrono::milliseconds timeout{60000};        // the program is killed after this
  std::string stdin_data;
};

struct RunResult {
  int exit_status = -1;  // -1 when killed by a signal or by the timeout
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
};

RunResult Run(const RunOptions& options);

// In a freshly forked child: enters options.cwd, sets the environment and
// runs the program; exits with status 127 when it cannot.
[[noreturn]] void ExecProgram(const RunOptions& options);

// The built zel-server.
inline const char* ServerBinary() { return ZEL_SERVER_BINARY; }

}  // namespace testing_support
