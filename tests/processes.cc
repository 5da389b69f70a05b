/*
 * Finds and ends processes through Linux /proc. ProcessesRunning matches each numeric /proc entry
 * by the device and inode of its exe link against the file at a path, so any path to the same file
 * matches. WaitForProcessesRunning polls that list every 10 ms until every match also has a
 * readable command line. KillAndWaitUntilGone sends SIGKILL, then polls ProcessState until the
 * /proc entry is gone.
 */
#include "tests/processes.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/test_support.h"

namespace testing_support {

std::vector<int> ProcessesRunning(const std::string& path) {
  std::vector<int> pids;
  struct stat target;
  // A missing file gives an empty list.
  if (stat(path.c_str(), &target) != 0) return pids;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return pids;
  while (struct dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = strtol(entry->d_name, &end, 10);
    // Only names made entirely of digits are processes; entries such as "self" are skipped.
    if (end == entry->d_name || *end != '\0') continue;
    struct stat st;
    std::string exe = std::string("/proc/") + entry->d_name + "/exe";
    // A zombie has no executable any more and is not counted.
    if (stat(exe.c_str(), &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino) {
      pids.push_back(static_cast<int>(pid));
    }
  }
  closedir(proc);
  return pids;
}

std::vector<int> WaitForProcessesRunning(const std::string& path,
                                         std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::vector<int> pids = ProcessesRunning(path);
    // A process in the middle of its exec shows the new executable a moment
    // before its command line; wait until both can be read.
    bool settled = !pids.empty();
    for (int pid : pids) settled = settled && !CommandLineOf(pid).empty();
    // On timeout the last list is returned as it stands, possibly empty or with unreadable command
    // lines.
    if (settled || std::chrono::steady_clock::now() > deadline) return pids;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::string> CommandLineOf(int pid) {
  std::string raw = ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  size_t start = 0;
  while (start < raw.size()) {
    // Arguments end with NUL, so "a\0b\0" yields {"a","b"}: after "b" start becomes 4, equal to
    // the size, and no empty last argument is added.
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::string ProcLink(int pid, const std::string& name) {
  char buffer[PATH_MAX + 1];
  std::string link = "/proc/" + std::to_string(pid) + "/" + name;
  // readlink adds no terminating NUL, so the string is built from the returned length; a failed
  // read gives "".
  ssize_t n = readlink(link.c_str(), buffer, PATH_MAX);
  return n < 0 ? "" : std::string(buffer, static_cast<size_t>(n));
}

char ProcessState(int pid) {
  std::string stat = ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/stat");
  // The last ')' is used because the name in parentheses may itself hold ')' or spaces; the state
  // letter sits two characters after it, as in "7 (a) b) S ...".
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return '\0';
  return stat[paren + 2];
}

bool KillAndWaitUntilGone(int pid, std::chrono::milliseconds timeout) {
  kill(pid, SIGKILL);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // A zombie still has a stat file (state 'Z'), so the loop waits until it is reaped or the
  // timeout passes.
  while (ProcessState(pid) != '\0') {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void KillProcessesRunning(const std::string& path) {
  // Each process gets up to 5 s; a process that stays is not reported.
  for (int pid : ProcessesRunning(path)) KillAndWaitUntilGone(pid, std::chrono::seconds(5));
}

}  // namespace testing_support
