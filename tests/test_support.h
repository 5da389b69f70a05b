// Shared helpers for the tests: scoped temporary folders, small file helpers
// and a runner that starts a program and collects its exit status and output.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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

// Sets an environment variable for the object's lifetime, then puts back the
// old value (or removes it).
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string ReadFileOrEmpty(const std::string& path);
void WriteFileOrDie(const std::string& path, const std::string& content);

// The mode bits (07777 part) of `path`, symbolic links followed; 0 when the
// path cannot be read.
unsigned ModeBitsOf(const std::string& path);

// `size` bytes that do not repeat with any short period, so that a copy that
// drops, repeats or shifts a piece never equals the original.
std::string PatternBytes(size_t size);

struct RunOptions {
  std::string program;
  std::vector<std::string> args;
  std::string cwd;                             // "" keeps the current folder
  std::map<std::string, std::string> env_set;  // added to or replacing the environment
  std::vector<std::string> env_unset;
  std::chrono::milliseconds timeout{60000};  // the program is killed after this
  std::string stdin_data;
  // Called on a thread of its own once the program has started, with its
  // process id, while its output is being collected (to send it signals).
  std::function<void(int pid)> while_running;
  // The program runs as kNobodyId (user, group, no supplementary groups); it
  // ends with status 125 when root's power cannot be given up.
  bool as_nobody = false;
};

struct RunResult {
  int exit_status = -1;  // -1 when killed by a signal or by the timeout
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
};

RunResult Run(const RunOptions& options);

// The user and group "nobody", for running code without root's power over
// permission bits.
inline constexpr unsigned kNobodyId = 65534;

// The test program `name`, built into the build's test-programs folder from
// tests/programs/NAME.cc. A test whose code must run in a process of its own
// (process-wide state, an exit, a mount namespace, another user) starts one of
// these with Run(): a copy forked from the test process, whose fake servers
// answer on threads of their own, must not run the system's code.
std::string TestProgram(const std::string& name);

// Run() of TestProgram(name) with `args`, in the current folder; as kNobodyId
// in RunAsNobody (status 125 when root's power cannot be given up).
RunResult RunTestProgram(const std::string& name, const std::vector<std::string>& args = {});
RunResult RunAsNobody(const std::string& name, const std::vector<std::string>& args);

// True when `text` has the layout `layout`, in which each '#' stands for one
// decimal digit and every other character for itself: "####-##-##".
bool MatchesLayout(std::string_view text, std::string_view layout);

// Sets the local time zone (TZ) for the object's lifetime.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& zone);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::string previous_;
  bool had_previous_ = false;
};

// A program's start, made ready before a fork. A test process has threads
// (fake servers, clients), and a child forked from it must not allocate
// before its exec: the sanitizer runtime's allocator does not take its locks
// around a fork, so a lock another thread held at that moment is held for
// ever in the child. The child only enters the folder and calls execve with
// what was built here.
class ExecPlan {
 public:
  explicit ExecPlan(const RunOptions& options);
  ExecPlan(const ExecPlan&) = delete;
  ExecPlan& operator=(const ExecPlan&) = delete;

  // In the freshly forked child: gives up root where asked (status 125 when
  // it cannot), enters the folder and runs the program; exits with status 127
  // when it cannot.
  [[noreturn]] void Exec() const;

 private:
  std::string program_;
  std::string cwd_;
  bool as_nobody_ = false;
  std::vector<std::string> args_;
  std::vector<std::string> env_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

// A TCP socket listening on 127.0.0.1 at a free port (in *port); throws
// std::runtime_error with `who` in its text when it cannot.
int ListenOnLoopback(const std::string& who, int* port);

// The built zel-server.
inline const char* ServerBinary() { return ZEL_SERVER_BINARY; }

}  // namespace testing_support
