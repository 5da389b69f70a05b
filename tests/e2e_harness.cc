/*
 * Copies the built server binary into a temporary installation, runs it in the background on a
 * pseudo-terminal, and gives tests helpers to wait on it, feed it input and read its output.
 * StartProgram turns an Installation into RunOptions; BackgroundProgram forks the child, sends its
 * error stream to a per-object file, and keeps a reader thread that copies terminal output into a
 * mutex-guarded string. The wait helpers re-check the log, a TCP port or the child's exit at fixed
 * intervals until a steady-clock deadline. FakeServer serves on its own thread; FatalLineMessage
 * and LogLinesWith match log text by exact shape, and FetchLocal sends a GET to port 8888.
 */
#include "tests/e2e_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include "tests/raw_http_client.h"

namespace testing_support {

namespace fs = std::filesystem;

Installation::Installation() {
  fs::copy_file(ServerBinary(), program());
  // The owner may read, write and run the copy, the group may read and run it, and others get
  // nothing; copy_file with default options throws when program() already exists.
  fs::permissions(program(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

std::string Installation::ReadLog() const { return ReadFileOrEmpty(Path("logs/updater.log")); }

BackgroundProgram::BackgroundProgram(const RunOptions& options) {
  // Together with the pid, the counter keeps error file names apart between objects of one
  // process, e.g. "zel-stderr-4242-1", then "zel-stderr-4242-2".
  static std::atomic<int> started{0};
  error_path_ = (fs::temp_directory_path() / ("zel-stderr-" + std::to_string(getpid()) + "-" +
                                              std::to_string(++started)))
                    .string();
  // O_NOCTTY keeps the test process from taking this terminal as its own controlling terminal;
  // grantpt and unlockpt must succeed before the slave side can be opened.
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  // ptsname returns a shared buffer, so the name is copied before fork for the child to open.
  std::string slave_name = ptsname(master_);
  // The plan is built in the parent before fork, so the child only sets up descriptors and calls
  // Exec.
  const ExecPlan plan(options);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    setsid();  // a session of its own: the terminal becomes its controlling one
    int slave = open(slave_name.c_str(), O_RDWR);
    int err = open(error_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Exit status 127 tells the parent, through WaitForExit and exit_status(), that a descriptor
    // could not be opened.
    if (slave < 0 || err < 0) _exit(127);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(err, 2);
    close(slave);
    close(err);
    // The child drops the master so that only the parent's reader holds that side of the terminal.
    close(master_);
    plan.Exec();
  }
  // Drain the terminal so that the program never blocks writing its screen.
  reader_ = std::thread([this] {
    char buffer[4096];
    while (!stop_reading_) {
      // Polled, so that a program's descendant still holding the terminal
      // cannot keep the reader (and the test) waiting.
      struct pollfd ready = {master_, POLLIN, 0};
      // The 100 ms timeout lets the loop re-check stop_reading_ even when no output arrives.
      int polled = poll(&ready, 1, 100);
      if (polled < 0 && errno == EINTR) continue;
      if (polled < 0) break;
      if (polled == 0) continue;
      ssize_t n = read(master_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // End of file or any error other than EINTR ends the reader; what was read before stays in
      // terminal_.
      if (n <= 0) break;
      // The lock keeps terminal_output() from copying the string while it grows.
      std::lock_guard<std::mutex> lock(mutex_);
      terminal_.append(buffer, static_cast<size_t>(n));
    }
  });
}

// Order matters: the child and its group are stopped first, the reader is joined within one poll
// interval, and only then is master_ closed, so the reader never uses a closed descriptor.
BackgroundProgram::~BackgroundProgram() {
  Stop();
  stop_reading_ = true;
  if (reader_.joinable()) reader_.join();
  close(master_);
  unlink(error_path_.c_str());
}

void BackgroundProgram::Reap(int status) {
  reaped_ = true;
  // A child ended by a signal leaves exit_status_ at -1.
  if (WIFEXITED(status)) exit_status_ = WEXITSTATUS(status);
}

bool BackgroundProgram::WaitForExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reaped_) {
    int status = 0;
    // WNOHANG returns 0 while the child still runs, so this check never blocks.
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      Reap(status);
      break;
    }
    // A zero timeout makes exactly one check.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Reaps the child as a side effect, so a later Stop() does nothing.
bool BackgroundProgram::running() { return !WaitForExit(std::chrono::milliseconds(0)); }

void BackgroundProgram::Stop() {
  // Once reaped, the pid may belong to another process; a pid of 0 or below would make kill()
  // signal the caller's group or every process.
  if (reaped_ || pid_ <= 0) return;
  // setsid() made the child a group leader, so -pid_ names its whole process group.
  kill(-pid_, SIGTERM);
  kill(pid_, SIGTERM);
  if (WaitForExit(std::chrono::seconds(5))) {
    // The child exited within the grace period, but its descendants in the group still get
    // SIGKILL.
    kill(-pid_, SIGKILL);  // whatever it started
    return;
  }
  // After the 5 s grace period the group and the child are killed and reaped, waiting up to 30 s.
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  WaitForExit(std::chrono::seconds(30));
}

std::string BackgroundProgram::terminal_output() {
  std::lock_guard<std::mutex> lock(mutex_);
  return terminal_;
}

void BackgroundProgram::SendInput(const std::string& bytes) {
  (void)!write(master_, bytes.data(), bytes.size());
}

std::string BackgroundProgram::error_output() const { return ReadFileOrEmpty(error_path_); }

std::unique_ptr<BackgroundProgram> StartProgram(const Installation& installation,
                                                const std::vector<std::string>& args,
                                                std::map<std::string, std::string> env) {
  RunOptions options;
  options.program = installation.program();
  options.args = args;
  options.cwd = installation.path();
  // emplace never replaces, so a TERM given by the caller wins.
  env.emplace("TERM", "xterm-256color");
  options.env_set = std::move(env);
  return std::make_unique<BackgroundProgram>(options);
}

bool WaitForLogText(const Installation& installation, const std::string& text,
                    std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The whole log is read again on every try, every 100 ms.
  while (installation.ReadLog().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

bool WaitForPort(int port, std::chrono::milliseconds timeout, const std::string& host) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Each try opens a new connection.
    if (RawHttpClient(port, host).connected()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

FakeServer::~FakeServer() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

bool FakeServer::Start(int port, const std::string& host) {
  // Binding happens in the caller's thread, so a busy port gives false at once instead of a
  // failure on the serving thread.
  if (!server_.bind_to_port(host, port)) return false;
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() only takes effect once the server runs.
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

std::string FatalLineMessage(const std::string& text) {
  // "2024/01/09 13:05:23 " is 20 characters.
  static const char kShape[] = "dddd/dd/dd dd:dd:dd ";
  // Needs the 20-character prefix plus a newline, and that newline must be the only one, at the
  // end; "2024/01/09 13:05:23 boom\n" has 25 characters and gives substr(20, 4) = "boom".
  if (text.size() < 21 || text.back() != '\n' || text.find('\n') != text.size() - 1) return "";
  for (size_t i = 0; i < 20; ++i) {
    bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    // Positions marked 'd' take any digit; every other position must match the shape exactly.
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return "";
  }
  return text.substr(20, text.size() - 21);
}

std::vector<std::string> LogLinesWith(const std::string& log, const std::string& level,
                                      const std::string& values) {
  std::vector<std::string> found;
  std::string head = "{\"L\":\"" + level + "\",\"T\":\"";
  // e.g. level "ERROR" and values "x" match {"L":"ERROR","T":"t","M":"a.cc:7[x]"}: the position is
  // "a.cc:7", and its text after the last colon is all digits.
  std::string tail = "[" + values + "]\"}";
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    // The marker `","M":"` is 7 characters long, which is where the 7 below comes from.
    size_t message = line.find("\",\"M\":\"");
    if (line.compare(0, head.size(), head) == 0 && message != std::string::npos &&
        line.size() >= tail.size() &&
        line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
      // Between the message's start and the values stands "file.cc:NN".
      std::string position = line.substr(message + 7, line.size() - tail.size() - message - 7);
      size_t colon = position.rfind(':');
      if (colon != std::string::npos && colon + 1 < position.size() &&
          position.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
        found.push_back(line);
      }
    }
    // A last line without a newline ends at log.size(), so start then goes past the end and the
    // loop stops.
    start = end + 1;
  }
  return found;
}

httplib::Result FetchLocal(const std::string& path, const std::string& host,
                           const httplib::Headers& headers) {
  std::string address = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  httplib::Client client("http://" + address + ":8888");
  client.set_connection_timeout(std::chrono::seconds(10));
  // Connecting may take 10 s; each read may wait 60 s.
  client.set_read_timeout(std::chrono::seconds(60));
  return client.Get(path, headers);
}

}  // namespace testing_support
