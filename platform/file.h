// Plain files by descriptor: the open, read, write, copy and mode operations
// that the file services and the box fetch stream through.
//
// Errors read like "open ./x: No such file or directory". A File is owned by
// one thread at a time and closes its descriptor when it goes away.
//
// Files that replace others (installed copies, the artifact manifest) are
// written through a StagedFile, which moves them into place only when whole.
//
// The running-program rule: the launcher's running copy must not be deleted
// or overwritten while a launcher executes it (the rule of the Windows file
// system the system was made for). OpenForWriting() and RemoveFileUnlessRunning() refuse a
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

  // Flushes the file's data to the disk ("sync PATH: reason" on failure). A
  // file that cannot be flushed at all (a pipe, a device) is no error.
  Error Sync();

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
  friend class StagedFile;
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

struct StagedFileResult;

// A file that takes the place of its destination only once it is whole.
//
// The bytes go to a new file beside the destination (in the same folder, so
// that the move is one rename). Commit() flushes the data to the disk,
// closes the file, renames it over the destination and flushes the folder:
// the destination then holds either what it held before or the whole new
// content, also after a crash or a power cut. A staged file that is not
// committed (a failed write, an early return) is removed when the object
// goes away, so a failure leaves the previous destination, or none, and no
// partial file.
//
// A destination that exists but is not a plain file (a device, a pipe, a
// symbolic link) cannot be replaced by a rename without changing what it is;
// it is opened and written in place, as File::OpenForWriting() would.
class StagedFile {
 public:
  StagedFile() = default;
  ~StagedFile();
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Stages a file for `destination` under a name of its own in the same
  // folder (".NAME.XXXXXX.tmp"), created with `mode` less the creation mask.
  // Staged files of that form for the same destination that are already
  // there (left by a process killed part-way) are removed first.
  // Every error names the destination, as opening it would ("open DEST:
  // reason", "write DEST: reason"). A folder at the destination is refused
  // ("Is a directory"), and so is a file that a running program executes
  // ("Text file busy"), the running-program rule of OpenForWriting().
  static StagedFileResult Create(const std::string& destination, unsigned mode);

  // Stages it as the file `staged_path` (created with `mode` less the mask,
  // or truncated); errors name `staged_path`.
  static StagedFileResult CreateAt(const std::string& destination, const std::string& staged_path,
                                   unsigned mode);

  // The staged file, to write through.
  File& file() { return file_; }

  // Flushes the data to the disk and closes the file; the first error. The
  // staged file stays until Commit() or the object's end.
  Error Flush();

  // Flush() unless done, then the rename over the destination ("rename
  // STAGED DEST: reason") and the flush of the folder. On any failure the
  // staged file is removed and the destination is left as it was.
  Error Commit();

  // Closes and removes the staged file now; the destination is left alone.
  void Discard();

 private:
  StagedFile(File file, std::string destination, std::string staged_path)
      : file_(std::move(file)),
        destination_(std::move(destination)),
        staged_path_(std::move(staged_path)) {}
  File file_;
  std::string destination_;
  std::string staged_path_;  // "" when the destination is written in place
  bool flushed_ = false;
};

struct StagedFileResult {
  StagedFile file;
  Error err;
};

// Copies every byte from `from`'s position to its end into `to` at its
// position. On failure `to` keeps the bytes written before it.
Error CopyData(File& from, File& to);

struct ReadFileResult {
  std::string bytes;
  Error err;
};
// The whole content of the regular file at `path` (the system's one whole-file
// reader), or the error of opening or reading it with no bytes at all: a read
// that fails part-way gives nothing rather than the front of the file.
ReadFileResult ReadFile(const std::string& path);

// Deletes a file (not a folder) unless a running program executes it; that
// one is refused with "Text file busy". For the files a launcher may be
// running (installed and downloaded copies, the box's launcher). Removing
// without the rule, folders included: RemovePath() in platform/file_system.h.
Error RemoveFileUnlessRunning(const std::string& path);

// Creates the folder `path` and its missing parents, each with `mode` less
// the creation mask (as mkdir -p -m would, parents included). An existing
// folder is no error.
Error MakeFolders(const std::string& path, unsigned mode);

// Sets the permission bits of `path` (the 0777 part; other bits are cleared).
Error ChangeMode(const std::string& path, unsigned mode);

// Makes the names made, moved and removed in `folder` durable ("fsync
// FOLDER: reason"); a file system that cannot flush a folder is no error.
Error FlushFolder(const std::string& folder);

// Writes everything that this machine still holds for the file system on
// which `path` lies to the disk ("syncfs PATH: reason"): one call for the
// many files an unpacking wrote, where a flush of each would cost more.
Error FlushFileSystem(const std::string& path);

// Removes from `folder` every staged file of StagedFile::Create()'s form
// (".NAME.XXXXXX.tmp", whatever NAME) that a process killed between its write
// and its rename left behind. Only for a folder in which no staged file is
// being written at the time. Failures change nothing.
void RemoveStagedLeftovers(const std::string& folder);

}  // namespace platform
