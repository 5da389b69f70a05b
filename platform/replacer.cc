#include "platform/replacer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <vector>

#include "platform/descriptor.h"
#include "platform/executable_image.h"
#include "platform/file.h"

namespace platform {
namespace {

// Large images are written in pieces of this size: one write() of a whole
// 90 MB image from memory ran at a half to a third of the page cache's speed
// here, and unevenly so, where pieces of 1 to 16 MiB kept to it.
constexpr size_t kWritePiece = 1 << 20;

// Writes every byte of `bytes` to `fd` (opened on `path`).
Error WriteAll(int fd, const std::string& path, const char* bytes, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, bytes + done, std::min(size - done, kWritePiece));
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
  return Error();
}

// Syncs and closes `fd` (opened on `path` for writing), keeping `err` when it
// is already set. A failed sync or close can mean that written data never
// reached the disk.
Error SyncAndClose(Descriptor& fd, const std::string& path, Error err) {
  if (err.ok() && fsync(fd.get()) != 0) err = OsError("fsync", path, errno);
  if (!fd.Close() && err.ok()) err = OsError("close", path, errno);
  return err;
}

// Copies the file `from` to `to` with `from`'s mode, synced.
Error CopyFile(const std::string& from, const std::string& to) {
  Descriptor in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return OsError("open", from, errno);
  struct stat st;
  if (fstat(in.get(), &st) != 0) return OsError("stat", from, errno);
  Descriptor out(open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
  if (!out.valid()) return OsError("open", to, errno);
  Error err;
  std::vector<char> buffer(1 << 20);
  while (err.ok()) {
    ssize_t n = read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = OsError("read", from, errno);
    if (n <= 0) break;
    err = WriteAll(out.get(), to, buffer.data(), static_cast<size_t>(n));
  }
  return SyncAndClose(out, to, err);
}

class DiskFileSystem final : public ReplacerFileSystem {
 public:
  Error WriteFile(const std::string& path, std::string_view bytes, unsigned mode) override {
    Descriptor fd(
        open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (!fd.valid()) return OsError("open", path, errno);
    return SyncAndClose(fd, path, WriteAll(fd.get(), path, bytes.data(), bytes.size()));
  }

  Error KeepAside(const std::string& from, const std::string& to) override {
    if (link(from.c_str(), to.c_str()) == 0) return Error();
    // File systems without hard links (FAT, some network shares) refuse them
    // outright; a copy keeps the image just as well.
    if (errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK) return CopyFile(from, to);
    return OsError("link", from + " " + to, errno);
  }

  Error Rename(const std::string& from, const std::string& to) override {
    if (rename(from.c_str(), to.c_str()) != 0) return OsError("rename", from + " " + to, errno);
    return Error();
  }

  Error Remove(const std::string& path) override {
    if (unlink(path.c_str()) != 0) return OsError("remove", path, errno);
    return Error();
  }

  Error SyncFolder(const std::string& folder) override { return FlushFolder(folder); }

  FileIdentity Identify(const std::string& path) override {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return FileIdentity();
    return FileIdentity{true, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  }
};

constexpr unsigned kExecutableMode = 0755;

}  // namespace

ReplacerFileSystem& RealReplacerFileSystem() {
  static DiskFileSystem disk;
  return disk;
}

void HeldFile::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

ExecutableReplacer::ExecutableReplacer(PathResult target, ReplacerFileSystem& fs)
    : target_(std::move(target)), fs_(fs) {
  const std::string& path = target_.path;
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  folder_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  new_path_ = folder + "." + name + ".new";
  old_path_ = folder + "." + name + ".old";
}

ExecutableReplacer::HeldResult ExecutableReplacer::OpenTarget() const {
  if (!target_.err.ok()) return {nullptr, target_.err};
  int fd = open(target_.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {nullptr, OsError("open", target_.path, errno)};
  return {std::make_unique<HeldFile>(fd), Error()};
}

Error ExecutableReplacer::Precheck() const {
  if (!target_.err.ok()) return target_.err;
  if (Error err = fs_.WriteFile(new_path_, "", kExecutableMode); !err.ok()) return err;
  fs_.Remove(new_path_);
  return Error();
}

ExecutableReplacer::ReplaceResult ExecutableReplacer::Replace(std::string_view image) const {
  if (!target_.err.ok()) return {target_.err, Error()};
  // The new image, whole and on the disk, before anything else changes.
  if (Error err = fs_.WriteFile(new_path_, image, kExecutableMode); !err.ok()) {
    fs_.Remove(new_path_);
    return {err, Error()};
  }
  fs_.Remove(old_path_);
  // The old image keeps its own name while ".old" holds it for a roll-back.
  const FileIdentity previous = fs_.Identify(target_.path);
  if (Error err = fs_.KeepAside(target_.path, old_path_); !err.ok()) {
    fs_.Remove(old_path_);
    fs_.Remove(new_path_);
    return {err, Error()};
  }
  // One atomic step from the old image to the new one, made durable.
  Error err = fs_.Rename(new_path_, target_.path);
  if (err.ok()) err = fs_.SyncFolder(folder_);
  if (!err.ok()) return Undo(err, previous);
  // Linux lets a running image be deleted. Were that refused, the file would
  // stay behind under its hidden "." name until the next replacement.
  fs_.Remove(old_path_);
  return {};
}

ExecutableReplacer::ReplaceResult ExecutableReplacer::Undo(Error err,
                                                           const FileIdentity& previous) const {
  if (fs_.Identify(target_.path) == previous) {
    fs_.Remove(old_path_);
  } else {
    // The path lost the old image: put it back from ".old". Where that fails
    // too, ".old" is the only copy of it and ".new" that of the new image.
    if (Error back = fs_.Rename(old_path_, target_.path); !back.ok()) return {err, back};
    fs_.SyncFolder(folder_);
  }
  fs_.Remove(new_path_);
  return {err, Error()};
}

void ExecutableReplacer::RemoveKeptAsideImage() const {
  if (!target_.err.ok() || !fs_.Identify(old_path_).found) return;
  if (CheckExecutableFile(target_.path).ok()) fs_.Remove(old_path_);
}

ExecutableReplacer::ReplaceResult ExecutableReplacer::Replace(std::istream& image) const {
  if (!target_.err.ok()) return {target_.err, Error()};
  std::string bytes((std::istreambuf_iterator<char>(image)), std::istreambuf_iterator<char>());
  if (image.bad()) return {Error("read the new executable: the stream cannot be read"), Error()};
  return Replace(std::string_view(bytes));
}

}  // namespace platform
