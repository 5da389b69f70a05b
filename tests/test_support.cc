/*
 * Support code for the tests. ScopedTempDir, ScopedEnv and ScopedTimeZone each change process-wide
 * state in their constructor and undo it in their destructor. Run() builds an ExecPlan before
 * forking so that the child only has to switch user, change folder and call execve. The child gets
 * its own process group and pipes for stdin, stdout and stderr. Collect() then drains the two
 * output pipes against a deadline, kills the group when time runs out, and reaps the child.
 */
#include "tests/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace fs = std::filesystem;

ScopedTempDir::ScopedTempDir() {
  // mkdtemp overwrites the trailing XXXXXX of the buffer in place, so pattern already holds the
  // created folder's name when path_ takes it.
  std::string pattern = (fs::temp_directory_path() / "zel-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

namespace {

// Programs that a test's program started without waiting for them (the
// launcher outlives the updater by design) would otherwise outlive the test.
// Every process but this one whose working folder lies inside `folder` is
// killed.
void KillProcessesWorkingIn(const std::string& folder) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit entries of /proc are processes; the rest, such as "self", are skipped, which
    // also keeps stoi below from throwing.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    if (pid == getpid()) continue;
    std::error_code unreadable;
    // Processes that ended meanwhile or belong to other users give an error here and are skipped.
    std::string cwd = fs::read_symlink(entry.path() / "cwd", unreadable).string();
    if (unreadable) continue;
    // The "/" suffix keeps a sibling such as /tmp/zel-test-abc1 from matching the folder
    // /tmp/zel-test-abc.
    if (cwd == folder || cwd.rfind(folder + "/", 0) == 0) kill(pid, SIGKILL);
  }
}

}  // namespace

ScopedTempDir::~ScopedTempDir() {
  // This process leaves the folder before it is removed; processes still working inside it are
  // killed first, so they cannot create files during removal.
  if (!previous_.empty()) {
    std::error_code ignored;
    fs::current_path(previous_, ignored);
  }
  KillProcessesWorkingIn(path_);
  std::error_code ignored;
  // Give back write permission that a test took away, so that removal works.
  for (auto it = fs::recursive_directory_iterator(path_, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // Symbolic links are skipped because fs::permissions follows them and would change the link's
    // target, which may lie outside the folder.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  // Errors are ignored, so a destructor never throws even when part of the tree cannot be removed.
  fs::remove_all(path_, ignored);
}

void ScopedTempDir::Enter() {
  // The folder left here is the one the destructor returns to.
  previous_ = fs::current_path().string();
  fs::current_path(path_);
}

ScopedEnv::ScopedEnv(const std::string& name, const std::string& value) : name_(name) {
  // The old value is copied at once because getenv's pointer may not survive the setenv below; a
  // std::nullopt old_ marks a variable that was unset, which is not the same as one set to "".
  if (const char* old = getenv(name.c_str())) old_ = old;
  setenv(name.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

std::string ReadFileOrEmpty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  // A file that cannot be opened streams nothing, so the result is "" and no exception is thrown.
  content << in.rdbuf();
  return content.str();
}

void WriteFileOrDie(const std::string& path, const std::string& content) {
  fs::path p(path);
  // The throwing overload of create_directories is used, so a parent folder that cannot be made
  // fails the call here.
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

unsigned ModeBitsOf(const std::string& path) {
  struct stat st;
  // Mode 0 and a failed stat both return 0.
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

ExecPlan::ExecPlan(const RunOptions& options)
    : program_(options.program),
      cwd_(options.cwd),
      as_nobody_(options.as_nobody),
      args_(options.args) {
  // The environment is copied into a map so that env_unset and env_set act by name; env_ then
  // comes out sorted by name.
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    size_t equals = text.find('=');
    // Entries without '=' are dropped.
    if (equals != std::string::npos) env[text.substr(0, equals)] = text.substr(equals + 1);
  }
  // Unsetting first means a name listed in both env_unset and env_set ends up set.
  for (const auto& name : options.env_unset) env.erase(name);
  for (const auto& [name, value] : options.env_set) env[name] = value;
  for (const auto& [name, value] : env) env_.push_back(name + "=" + value);
  // argv_ and envp_ point into program_, args_ and env_. Those strings are complete before any
  // pointer is taken and never change afterwards. A pushed env_ entry would have moved earlier
  // strings, which is why envp_ is filled in a loop of its own.
  argv_.push_back(program_.data());
  for (std::string& arg : args_) argv_.push_back(arg.data());
  argv_.push_back(nullptr);
  for (std::string& entry : env_) envp_.push_back(entry.data());
  envp_.push_back(nullptr);
}

void ExecPlan::Exec() const {
  // setgroups and setgid must come before setuid, while the process is still root; after setuid to
  // nobody they would be refused.
  if (as_nobody_ && (setgroups(0, nullptr) != 0 || setgid(kNobodyId) != 0 || setuid(kNobodyId) != 0)) {
    // A static buffer and a raw write keep this path free of allocation in the forked child;
    // sizeof minus one leaves out the terminating NUL.
    static constexpr char kRefused[] = "cannot become nobody\n";
    ssize_t ignored = write(2, kRefused, sizeof kRefused - 1);
    (void)ignored;
    _exit(125);
  }
  // A folder that cannot be entered exits with the same 127 as a failed execve.
  if (!cwd_.empty() && chdir(cwd_.c_str()) != 0) _exit(127);
  execve(program_.c_str(), argv_.data(), envp_.data());
  _exit(127);
}

std::string PatternBytes(size_t size) {
  std::string data(size, '\0');
  // The fixed seed gives the same bytes for the same size in every run; the unsigned arithmetic
  // wraps modulo 2^32.
  uint32_t x = 12345;
  for (char& c : data) {
    x = x * 1103515245u + 12345u;
    // Each byte is bits 16 to 23 of the state after a linear congruential step.
    c = static_cast<char>(x >> 16);
  }
  return data;
}

namespace {

// Reads the child's two output pipes until both close or the time is up, then
// reaps it.
RunResult Collect(pid_t pid, int out_fd, int err_fd, std::chrono::milliseconds timeout) {
  RunResult result;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_pipes = 2;
  while (open_pipes > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // kill(-pid) signals the whole process group that Run's child created with setpgid, so any
    // processes the program started die too.
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(-pid, SIGKILL);
      break;
    }
    // When poll fails, collection stops; the open pipes are still closed below, and waitpid then
    // waits for the child.
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      // Both EOF (0) and a read error close that pipe, so a hang-up reported in revents ends the
      // pipe here.
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      } else {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // After a timeout exit_status stays -1 even if the child had exited normally. A child killed by
  // the timeout reports SIGKILL in signal.
  if (WIFEXITED(status) && !result.timed_out) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace

RunResult Run(const RunOptions& options) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0 || pipe(in_pipe) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // The plan is built before fork, so the child does not allocate before its exec.
  const ExecPlan plan(options);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The new process group with the child as leader is what Collect's kill(-pid) reaches.
    setpgid(0, 0);
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // The original descriptors must be closed. Otherwise the child would hold write ends of its
    // own output pipes, and stdin would never reach EOF.
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      close(fd);
    }
    plan.Exec();
  }
  // The parent drops the child's ends, so EOF on the output pipes arrives once the child and
  // everything it started have closed theirs.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (!options.stdin_data.empty()) {
    ssize_t ignored = write(in_pipe[1], options.stdin_data.data(), options.stdin_data.size());
    (void)ignored;
  }
  // Closing the write end gives the child EOF on stdin once stdin_data has been read.
  close(in_pipe[1]);
  std::thread watcher;
  if (options.while_running) watcher = std::thread(options.while_running, static_cast<int>(pid));
  RunResult result = Collect(pid, out_pipe[0], err_pipe[0], options.timeout);
  // Run returns only after the while_running callback has returned.
  if (watcher.joinable()) watcher.join();
  return result;
}

std::string TestProgram(const std::string& name) {
  return std::string(ZEL_BINARY_DIR) + "/test-programs/" + name;
}

namespace {
RunResult RunTestProgramAs(const std::string& name, const std::vector<std::string>& args,
                           bool as_nobody) {
  RunOptions options;
  options.program = TestProgram(name);
  options.args = args;
  options.as_nobody = as_nobody;
  return Run(options);
}
}  // namespace

RunResult RunTestProgram(const std::string& name, const std::vector<std::string>& args) {
  return RunTestProgramAs(name, args, false);
}

RunResult RunAsNobody(const std::string& name, const std::vector<std::string>& args) {
  return RunTestProgramAs(name, args, true);
}

bool MatchesLayout(std::string_view text, std::string_view layout) {
  // Lengths must match exactly: "2024-1-02" fails against "####-##-##" before any character is
  // compared.
  if (text.size() != layout.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool ok = layout[i] == '#' ? (text[i] >= '0' && text[i] <= '9') : text[i] == layout[i];
    if (!ok) return false;
  }
  return true;
}

ScopedTimeZone::ScopedTimeZone(const std::string& zone) {
  const char* previous = getenv("TZ");
  if (previous != nullptr) previous_ = previous;
  // A separate flag is needed because an unset TZ and an empty TZ are different time zones.
  had_previous_ = previous != nullptr;
  setenv("TZ", zone.c_str(), 1);
  // tzset makes the C library's local time functions see the new TZ at once; the destructor calls
  // it again for the same reason.
  tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (had_previous_) {
    setenv("TZ", previous_.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

int ListenOnLoopback(const std::string& who, int* port) {
  // SOCK_CLOEXEC keeps programs started by Run from inheriting the listener.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  // The port is left at 0 by the zero initialisation, so bind picks a free port and getsockname
  // reads it back.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener, 16) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // A socket that was created is closed before the throw, so no descriptor leaks on failure.
    if (listener >= 0) close(listener);
    throw std::runtime_error(who + ": cannot listen on loopback");
  }
  *port = ntohs(address.sin_port);
  return listener;
}

}  // namespace testing_support
