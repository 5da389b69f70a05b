// File helper: path cleaning and the small file operations that the download
// helper and the secure-browser channels use.
//
// CleanPath turns a destination path in Windows form ("\" or "/" between its
// elements, an optional drive letter or network share in front) into a clean
// path that uses "/" only; the download helper relies on that when it splits
// a path at its last "/". The file operations hand the file system's errors
// back unchanged ("stat ./x: No such file or directory") and log nothing.
//
// Nothing here keeps state; every function may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/file.h"
#include "platform/file_system.h"
#include "plinthkit/error.h"

namespace plinthkit::filehelper {

// The cleaned form of `path`, never empty:
//  - line feed, tab, carriage return, backspace, bell and vertical tab are
//    first written as a backslash and a letter ("\n", "\t", "\r", "\b", "\a",
//    "\v"), so that they become visible (and the backslash a separator);
//  - the text is then cleaned lexically with Windows rules: the volume is
//    kept, runs of separators count as one, "." elements go, ".." removes
//    the element before it (dropped at the root, kept at the start of a
//    relative path), nothing left gives ".";
//  - every "\" becomes "/", and a path that ended with a separator ends with
//    one "/" more.
std::string CleanPath(std::string_view path);

// `folder` and `name` joined by "/" and cleaned lexically as CleanPath does
// (without its escapes and trailing separator); an empty part is left out.
std::string JoinPath(std::string_view folder, std::string_view name);

// True when the status of `path` can be read (a folder counts); false for any
// failure: missing, no access, bad name.
bool FileAvailabilityCheck(const std::string& path);

using FileInformation = platform::FileStatus;

struct FileInfoResult {
  FileInformation info;
  Error err;
};

// The status of `path` as the file system gives it, or the query's error.
FileInfoResult FileInfo(const std::string& path);

// Moves the file at `old_path` to `new_path`, replacing a file there.
Error RenameFile(const std::string& old_path, const std::string& new_path);

// Removes the file (read-only too) or empty folder at `path`; a missing path
// is an error.
Error DeleteFile(const std::string& path);

using ReadFileResult = platform::ReadFileResult;

// The whole content of the file at `path`, or the error of opening or reading it.
ReadFileResult ReadFile(const std::string& path);

}  // namespace plinthkit::filehelper
