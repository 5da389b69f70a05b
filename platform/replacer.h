// Replacing the running executable on disk, with roll-back.
//
// A replacer is aimed at one executable path (the program's own, as found at
// process start, or a test's stand-in) and works with two files beside it, in
// the same folder: "." + the file name + ".new" (the new image while it is
// written) and "." + the file name + ".old" (the previous image while the new
// one is moved into place). For ZEL_Server.exe they are .ZEL_Server.exe.new
// and .ZEL_Server.exe.old.
//
// At no moment is the executable's path empty or holding a partial image: the
// new image is written and synced to the disk in full first, the previous one
// keeps its own name while a second name (".old") keeps it for a roll-back,
// and the new file then takes the executable's name in one atomic rename,
// which is made durable by syncing the folder. A process killed at any step,
// or a machine that loses power, leaves the old image or the new one in
// place, never both missing. The leftover ".new" and ".old" files of such an
// interruption are overwritten or deleted by the next replacement.
//
// A running process keeps running its old image; the new file takes effect
// from the next start. On Linux the old image can be deleted while it runs, so
// a successful replacement leaves no ".old" file; its name begins with "." and
// so it would be hidden in any case.
//
// The update step calls the replacer on the main thread; two replacements of
// one executable must not run at the same time. Errors are the file system's,
// naming the operation and the paths: "rename /a/.x.new /a/x: ...".
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/os.h"

namespace platform {

// Which file a path names, to tell whether it still names the same one.
struct FileIdentity {
  bool found = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The file operations that a replacement is made of. The real ones act on the
// disk; tests wrap them to make one step fail.
class ReplacerFileSystem {
 public:
  virtual ~ReplacerFileSystem() = default;
  // Creates or truncates `path` with `mode` (less the creation mask), writes
  // every byte of `bytes` and syncs them to the disk before closing it.
  virtual Error WriteFile(const std::string& path, std::string_view bytes, unsigned mode) = 0;
  // Gives the file `from` the second name `to` (a hard link); where the file
  // system refuses links, makes `to` a synced copy of it, with its mode.
  virtual Error KeepAside(const std::string& from, const std::string& to) = 0;
  virtual Error Rename(const std::string& from, const std::string& to) = 0;
  virtual Error Remove(const std::string& path) = 0;
  // Syncs the folder's entries (the names made and moved in it) to the disk.
  virtual Error SyncFolder(const std::string& folder) = 0;
  virtual FileIdentity Identify(const std::string& path) = 0;
};

// The disk itself; shared, stateless.
ReplacerFileSystem& RealReplacerFileSystem();

// An open read handle on the executable, closed when it goes away or by Close().
class HeldFile {
 public:
  explicit HeldFile(int fd) : fd_(fd) {}
  ~HeldFile() { Close(); }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  void Close();

 private:
  int fd_;
};

class ExecutableReplacer {
 public:
  // `target` is the executable's path or the error that kept it from being
  // found; with an error, every operation returns that error. `fs` must outlive
  // the replacer.
  explicit ExecutableReplacer(PathResult target, ReplacerFileSystem& fs = RealReplacerFileSystem());

  const PathResult& target() const { return target_; }
  const std::string& new_path() const { return new_path_; }
  const std::string& old_path() const { return old_path_; }

  struct HeldResult {
    std::unique_ptr<HeldFile> file;
    Error err;
  };
  // Opens the executable for reading ("open PATH: ..." on failure).
  HeldResult OpenTarget() const;

  // Makes sure a replacement can write its ".new" file: creates (or truncates)
  // it with mode 0755, then closes and deletes it. The creation's error is
  // returned; a failed delete is ignored.
  Error Precheck() const;

  // `err` is why the replacement failed; `rollback_err` is set only when the
  // old image could not be put back at the executable's path.
  struct ReplaceResult {
    Error err;
    Error rollback_err;
  };
  // Replaces the executable with `image`:
  //  1. writes `image` as the ".new" file (mode 0755) and syncs it; on
  //     failure the ".new" file is deleted and the executable is untouched;
  //  2. deletes a leftover ".old" file (a failure is ignored);
  //  3. gives the executable the second name ".old" (a copy where links are
  //     refused); on failure the executable is untouched;
  //  4. renames ".new" over the executable and syncs the folder. When either
  //     fails and the executable's path no longer holds the old image, the
  //     ".old" file is renamed back onto it; a failure of that is the
  //     roll-back error, and then ".new" and ".old" stay as they are.
  //     Otherwise ".new" and ".old" are deleted;
  //  5. deletes ".old" (a failure is ignored: the hidden name stays behind
  //     until the next replacement deletes it in step 2).
  ReplaceResult Replace(std::string_view image) const;

  // Deletes a ".old" file that a replacement stopped part-way left behind,
  // but only while the executable's path holds a program for this machine
  // (executable_image.h): otherwise ".old" may be the only whole image.
  void RemoveKeptAsideImage() const;
  // The same with the image read whole from `image` first.
  ReplaceResult Replace(std::istream& image) const;

 private:
  ReplaceResult Undo(Error err, const FileIdentity& previous) const;

  PathResult target_;
  ReplacerFileSystem& fs_;
  std::string folder_;
  std::string new_path_;
  std::string old_path_;
};

}  // namespace platform
