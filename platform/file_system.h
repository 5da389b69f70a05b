// File system: the few operations on single files that the support library
// needs (status, move, removal, setting file times) and the room left on a
// file system; the whole-file read is ReadFile() in platform/file.h.
//
// Paths are handed to the system as they are; nothing is cleaned here. Every
// failure is an OS error in the system's one form, "op path: reason"
// ("stat ./x: No such file or directory"). Nothing here keeps state: any
// thread may call any operation at any time, and two threads working on the
// same file get whatever the file system gives.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/error.h"

namespace platform {

struct FileStatus {
  std::string name;  // the last element of the path
  int64_t size = 0;
  uint32_t mode = 0;  // permission bits
  std::chrono::system_clock::time_point modification_time;
  bool is_dir = false;
};

struct FileStatusResult {
  FileStatus status;
  Error err;
};

// The status of the file that `path` names (symbolic links followed).
FileStatusResult StatFile(const std::string& path);

// Moves `from` to `to`; a file already at `to` is replaced.
Error RenamePath(const std::string& from, const std::string& to);

// Removes the file (whatever its permission bits) or empty folder at `path`.
// A missing path is an error. A running program's file is removed too; for
// the files a launcher may run, RemoveFileUnlessRunning() in platform/file.h.
Error RemovePath(const std::string& path);

// Sets the access and modification time of the file at `path`, in whole
// seconds; a file system that holds a narrower range stores the nearest time
// it can.
Error SetFileTimes(const std::string& path, std::chrono::sys_seconds access,
                   std::chrono::sys_seconds modification);

struct FreeSpaceResult {
  uint64_t available = 0;   // bytes a program that is not root may still write
  uint64_t total = 0;       // the file system's size in bytes
  uint64_t block_size = 0;  // the unit files take room in
  Error err;
};

// The room on the file system that holds `path` ("statfs PATH: reason").
FreeSpaceResult FreeSpace(const std::string& path);

}  // namespace platform
