// Process and operating system: what the program asks of the machine it runs on.
//
// The executable's own path is read once, when the process starts (before
// main), so that a later move or replacement of the file does not change the
// folder the program works from. Everything here may be called from any thread.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace platform {

struct PathResult {
  std::string path;
  Error err;
};

// The absolute path of the running executable as found at process start, or
// the error that kept it from being found.
const PathResult& ExecutablePath();

// The folder part of ExecutablePath() (no trailing separator); "" when the
// path could not be found.
std::string ExecutableFolder();

struct TextResult {
  std::string text;
  Error err;
};

// The machine's host name without any domain part.
TextResult HostName();

// Console control events before the screen opens: Ctrl-C (SIGINT) and
// Ctrl-Break (taken as SIGQUIT) end the process at once with status 2. The
// handlers are the whole process' and replace any others.
void InstallConsoleControlHandlers();

// The process's file-creation mask, read without changing it. Only where
// /proc does not tell it, it is read by setting it: files that other threads
// create in that instant get no mask.
unsigned CurrentUmask();

// Starts the program at exactly `path` (no search path lookup) with the
// arguments `args` (argv[0] is `path` itself), without waiting for it. The
// program inherits the working folder and the environment; its standard
// input, output and error are the null device and it gets no other open file
// of this process. It runs in a session of its own, so it outlives this
// process and no console signal reaches it. A background thread collects
// its exit status, so an ended program leaves no zombie behind while this
// process runs; after this process ends, the system adopts it.
// Returns the error when the program could not be started (missing file, no
// execute permission, not a program).
Error StartProgram(const std::string& path, const std::vector<std::string>& args);

// True when a running process (one that this process may inspect) executes
// the file at `path`; false when the file is missing or no process runs it.
bool IsRunningProgramFile(const std::string& path);

}  // namespace platform
