// Looking at processes that a test has started without waiting for them:
// which processes execute a given file, their command lines and open files,
// and ending them.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

// The ids of the processes whose executable is the file at `path`.
std::vector<int> ProcessesRunning(const std::string& path);

// Waits up to `timeout` until at least one process executes `path` and the
// command lines of all of them can be read.
std::vector<int> WaitForProcessesRunning(const std::string& path,
                                         std::chrono::milliseconds timeout);

// argv of process `pid`, as /proc/<pid>/cmdline gives it.
std::vector<std::string> CommandLineOf(int pid);

// Where a descriptor or link of /proc/<pid>/ points ("fd/0", "cwd").
std::string ProcLink(int pid, const std::string& name);

// The state letter of /proc/<pid>/stat ('S', 'Z', ...); '\0' when the process
// is gone (reaped).
char ProcessState(int pid);

// Sends SIGKILL to `pid` and waits up to `timeout` for its /proc entry to
// disappear (the process ended and was reaped). False when it stayed.
bool KillAndWaitUntilGone(int pid, std::chrono::milliseconds timeout);

// Kills every process executing `path`; for test clean-up.
void KillProcessesRunning(const std::string& path);


}  // namespace testing_support
