// Plain files by descriptor: the open, read, write, copy and mode operations
// that the file services and the box fetch stream through.
//
// Errors read like "open ./x: No such file or directory". A File is owned by
// one thread at a time and closes its descriptor when it goes away.
//
// The running-program rule: the launcher's running copy must not be deleted
// or overwritten while a launcher executes it (the rule of the Windows file
// system the system was made for). OpenForWriting() and RemoveFile() refuse a
// file that a running process executes with "Text file busy".
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "platform/error.h"

namespace platform {

struct FileOpenResult;

class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens an existing file for reading.
  static FileOpenResult OpenForReading(const std::string& path);

  // Opens `path` for reading and writing: created with `mode` (less the
  // process's creation mask) when missing, truncated when it exists. A file
  // that a running program executes is refused and left as it is.
  static FileOpenResult OpenForWriting(const std::string& path, unsigned mode);

  // As OpenForWriting(), for writing only: a file that may be written but not
  // read is opened too.
  static FileOpenResult OpenWriteOnly(const std::string& path, unsigned mode);

  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  struct ReadResult {
    size_t size = 0;  // 0 with no error: the end of the file
    Error err;
  };
  ReadResult Read(void* buffer, size_t size);

  // Writes all `size` bytes or returns the error.
  Error Write(const void* data, size_t size);

  // The permission bits (0777 part of the mode) of the open file.
  struct ModeResult {
    unsigned mode = 0;
    Error err;
  };
  ModeResult PermissionBits() const;
  Error SetPermissionBits(unsigned mode);

  // Closes the file; later calls do nothing and return no error.
  Error Close();

 private:
  friend Error CopyData(File& from, File& to);
  static FileOpenResult OpenRefusingRunningPrograms(const std::string& path, int access,
                                                    unsigned mode);
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

struct FileOpenResult {
  File file;
  Error err;
};

// Copies every byte from `from`'s position to its end into `to` at its
// position. On failure `to` keeps the bytes written before it.
Error CopyData(File& from, File& to);

struct ReadFileResult {
  std::string bytes;
  Error err;
};
// The whole content of a file.
ReadFileResult ReadFile(const std::string& path);

// Deletes a file (not a folder); refuses one that a running program executes.
Error RemoveFile(const std::string& path);

// Creates the folder `path` and its missing parents, each with `mode` less
// the creation mask (as mkdir -p -m would, parents included). An existing
// folder is no error.
Error MakeFolders(const std::string& path, unsigned mode);

// Sets the permission bits of `path` (the 0777 part; other bits are cleared).
Error ChangeMode(const std::string& path, unsigned mode);

}  // namespace platform
