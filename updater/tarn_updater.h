// Start-up: the spine of the program.
//
// Main() reads the command line, sets up logging, fills the self-update
// record, prepares the installation folders and runs the rest of the
// start-up sequence on the main thread, in a fixed order. It is called once,
// from main(), with the process's working folder as the installation folder.
#pragma once

#include <string>
#include <vector>

namespace updater {

// Set once by the command-line step before any thread of the program starts;
// read by the launcher start.
extern bool NormalMode;               // false in safe mode
extern std::string OptionalArgument;  // the extra word, upper-cased; "" when none

struct CommandLine {
  bool normal_mode = true;
  std::string optional_argument;
};

// The mode and the extra word of the words after the program name.
CommandLine ParseCommandLine(const std::vector<std::string>& words);

// Runs the whole program; returns the process's exit status.
int Main(const std::vector<std::string>& words);

}  // namespace updater
