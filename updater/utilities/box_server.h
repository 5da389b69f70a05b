// Box file fetching and the launcher start.
//
// ExtractArtifacts takes one file of the resource box "executables" from the
// process's own local file server on port 8888 (which must accept
// connections before the first call) and ends the process on any failure.
// ExecuteZEL starts the launcher: the launcher's file is never run in place
// but copied to the running copy "./rsvrsoasvmnnhg.pass", which Execute
// starts without waiting. While a launcher runs from the running copy, the
// copy can be neither deleted nor overwritten, so a second launch starts
// nothing.
//
// Called from the main thread and the artifact-check thread; no locks of
// their own (runs on the same files are kept apart by the callers).
#pragma once

#include <string>
#include <vector>

namespace updater::utilities {

// The one file from which the launcher is started, in the working folder.
inline constexpr char kRunningCopy[] = "./rsvrsoasvmnnhg.pass";

// The address of a box file on the local file server: the name
// percent-encoded, all but letters, digits, "-", ".", "_", "~" and "/".
std::string BoxFileAddress(const std::string& name);

// Writes the box file `name` to `destination`, whatever answer the server
// gives (a not-found page included). Ends the process with status 1 and one
// fatal line on the error stream, unlogged, when the destination cannot be
// opened, no answer arrives, or the body cannot be stored.
void ExtractArtifacts(const std::string& name, const std::string& destination);

// Copies the launcher file `path` to the running copy (removing an old copy
// first) and starts it. Failures are logged, never returned.
void ExecuteZEL(const std::string& path);

// Makes `path` executable and starts it with the launcher's arguments, not
// waiting for it. A failed start is logged.
void Execute(const std::string& path);

// The launcher's arguments: "launcher", then "safemode" in safe mode, then
// the extra word of the command line when there is one.
std::vector<std::string> LauncherArguments(bool normal_mode, const std::string& optional_argument);

}  // namespace updater::utilities
