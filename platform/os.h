// Process and operating system: what the program asks of the machine it runs on.
//
// The executable's own path is read once, when the process starts (before
// main), so that a later move or replacement of the file does not change the
// folder the program works from. Everything here may be called from any thread.
#pragma once

#include <string>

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
// Ctrl-Break (taken as SIGQUIT) end the process at once with status 2.
void InstallConsoleControlHandlers();

// The process's file-creation mask, read without changing it.
unsigned CurrentUmask();

}  // namespace platform
