#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>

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

unsigned CurrentUmask() {
  // umask() can only be read by setting it; do both under one lock.
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

}  // namespace platform
