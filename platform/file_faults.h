// Failures of file operations made to order, for tests.
//
// A test that must see how the system behaves when the disk refuses a read,
// a write, a flush or a rename installs a FileFaults object; the file operations of
// platform/file.h ask it before they call the system and, when it names an
// error number, fail with that error exactly as if the system had given it.
// With no object installed (the program's case) nothing is asked.
//
// Install and remove the object while no other thread works on files; the
// object itself may be asked from any thread.
#pragma once

#include <string>

namespace platform {

enum class FileOperation {
  kCreate,  // creating a staged file beside its destination
  kWrite,   // writing (or copying) bytes into a file
  kSync,    // flushing a file's data to the disk
  kClose,   // closing a file that was written
  kRename,  // moving a staged file over its destination
  kRead,    // reading bytes from a file
};

class FileFaults {
 public:
  virtual ~FileFaults() = default;
  // The error number with which `operation` on `path` fails, or 0 to let it
  // run. `path` is the path that the operation's error names; for the steps
  // of a staged file it is the destination's path.
  virtual int Before(FileOperation operation, const std::string& path) = 0;
};

// Installs `faults` (nullptr: none); the caller keeps it alive until it is
// replaced.
void SetFileFaults(FileFaults* faults);

// The installed object's answer; 0 when none is installed.
int InjectedFileFault(FileOperation operation, const std::string& path);

}  // namespace platform
