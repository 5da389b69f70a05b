#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/descriptor.h"
#include "platform/os.h"

namespace platform {
namespace {

PathResult ReadExecutablePath() {
  char buffer[PATH_MAX + 1];
  ssize_t n = readlink("/proc/self/exe", buffer, PATH_MAX);
  if (n < 0) return {"", OsError("readlink", "/proc/self/exe", errno)};
  return {std::string(buffer, static_cast<size_t>(n)), Error()};
}

// Read during static initialisation, before main runs.
const PathResult kExecutablePath = ReadExecutablePath();

void ExitOnControlEvent(int) { _exit(2); }

// The "Umask:" line of /proc/self/status (octal), which reads the mask
// without changing it; none where the kernel or a missing /proc has no such
// line.
std::optional<unsigned> UmaskFromStatus() {
  Descriptor fd(open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  fd.Reset();
  constexpr std::string_view kLabel = "\nUmask:";
  size_t at = text.find(kLabel);
  if (at == std::string::npos) return std::nullopt;
  at += kLabel.size();
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  unsigned mask = 0;
  size_t digits = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '7'; ++at, ++digits) {
    mask = mask * 8 + static_cast<unsigned>(text[at] - '0');
  }
  if (digits == 0 || digits > 4 || (at < text.size() && text[at] != '\n') || mask > 0777) {
    return std::nullopt;
  }
  return mask;
}

bool AllDigits(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') return false;
  }
  return true;
}

// Owns the attributes and file actions of one posix_spawn call.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0 or the error number of the first step that failed.
  int Prepare() {
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    int rc = posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr_, &none);
    // Handlers and ignored signals of the updater do not carry over.
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr_, &all);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions_, 1, 2);
    // Listening sockets and open files of the updater stay with the updater.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    return rc;
  }

  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

}  // namespace

const PathResult& ExecutablePath() { return kExecutablePath; }

std::string ExecutableFolder() {
  const std::string& path = kExecutablePath.path;
  if (!kExecutablePath.err.ok() || path.empty()) return "";
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

TextResult HostName() {
  char buffer[HOST_NAME_MAX + 1] = {};
  if (gethostname(buffer, sizeof buffer - 1) != 0) return {"", OsError("gethostname", "", errno)};
  std::string name(buffer);
  size_t dot = name.find('.');
  if (dot != std::string::npos) name.resize(dot);
  return {name, Error()};
}

void InstallConsoleControlHandlers() {
  struct sigaction action = {};
  action.sa_handler = ExitOnControlEvent;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGQUIT, &action, nullptr);
}

Error StartProgram(const std::string& path, const std::vector<std::string>& args) {
  SpawnSetup setup;
  if (int rc = setup.Prepare(); rc != 0) return OsError("start", path, rc);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // glibc reports a failed exec (missing file, no permission, not a program)
  // as the result of posix_spawn itself.
  int rc = posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
  if (rc != 0) return OsError("start", path, rc);
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Error();
}

bool IsRunningProgramFile(const std::string& path) {
  struct stat target;
  if (stat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) return false;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  bool running = false;
  while (struct dirent* entry = readdir(proc)) {
    if (!AllDigits(entry->d_name)) continue;
    std::string exe = std::string("/proc/") + entry->d_name + "/exe";
    struct stat st;
    // Processes of other users cannot be inspected and are passed over.
    if (stat(exe.c_str(), &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino) {
      running = true;
      break;
    }
  }
  closedir(proc);
  return running;
}

unsigned CurrentUmask() {
  if (std::optional<unsigned> mask = UmaskFromStatus()) return *mask;
  // Only umask() itself is left, which reads the mask by setting it: files
  // that other threads create meanwhile get the mask 0. Kept as short as
  // possible, under one lock.
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

}  // namespace platform
