#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "platform/file.h"
#include "platform/os.h"
#include "platform/regular_file_posix.h"

namespace platform {
namespace {

constexpr size_t kCopyBufferSize = 1 << 20;
constexpr size_t kCopyRangeSize = 8 << 20;

}  // namespace

File::~File() { Close(); }

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

int OpenRegularFileForReading(const std::string& path, Error* err) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *err = OsError("open", path, errno);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *err = OsError("stat", path, errno);
    close(fd);
    return -1;
  }
  // A folder goes on to fail at its first read, as it always has.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    *err = Error("open " + path + ": not a regular file");
    close(fd);
    return -1;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

FileOpenResult File::OpenForReading(const std::string& path) {
  Error err;
  int fd = OpenRegularFileForReading(path, &err);
  if (fd < 0) return {File(), err};
  return {File(fd, path), Error()};
}

FileOpenResult File::OpenForWriting(const std::string& path, unsigned mode) {
  // Checked before the open, so that a refused file is not truncated.
  if (IsRunningProgramFile(path)) return {File(), OsError("open", path, ETXTBSY)};
  // Opened without blocking: a FIFO at the path would otherwise take writes
  // until its buffer is full and then hold the copy for ever. A regular file
  // goes back to blocking writes; anything else keeps failing fast.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC,
                static_cast<mode_t>(mode));
  if (fd < 0) return {File(), OsError("open", path, errno)};
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  return {File(fd, path), Error()};
}

File::ReadResult File::Read(void* buffer, size_t size) {
  for (;;) {
    ssize_t n = read(fd_, buffer, size);
    if (n >= 0) return {static_cast<size_t>(n), Error()};
    if (errno != EINTR) return {0, OsError("read", path_, errno)};
  }
}

Error File::Write(const void* data, size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd_, at, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("write", path_, errno);
    }
    at += n;
    size -= static_cast<size_t>(n);
  }
  return Error();
}

File::ModeResult File::PermissionBits() const {
  struct stat st;
  if (fstat(fd_, &st) != 0) return {0, OsError("stat", path_, errno)};
  return {static_cast<unsigned>(st.st_mode & 0777), Error()};
}

Error File::SetPermissionBits(unsigned mode) {
  if (fchmod(fd_, static_cast<mode_t>(mode & 0777)) != 0) return OsError("chmod", path_, errno);
  return Error();
}

Error File::Close() {
  if (fd_ < 0) return Error();
  int fd = std::exchange(fd_, -1);
  if (close(fd) != 0) return OsError("close", path_, errno);
  return Error();
}

Error CopyData(File& from, File& to) {
  // The kernel moves the bytes where the file systems allow it (no trip
  // through user memory). On any refusal or failure the copy goes on with
  // plain reads and writes, which also name the side that failed.
  for (;;) {
    ssize_t n = copy_file_range(from.fd_, nullptr, to.fd_, nullptr, kCopyRangeSize, 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  std::unique_ptr<char[]> buffer(new char[kCopyBufferSize]);
  for (;;) {
    auto [n, err] = from.Read(buffer.get(), kCopyBufferSize);
    if (!err.ok()) return err;
    if (n == 0) return Error();
    if (Error write_err = to.Write(buffer.get(), n); !write_err.ok()) return write_err;
  }
}

ReadFileResult ReadFile(const std::string& path) {
  auto [file, err] = File::OpenForReading(path);
  if (!err.ok()) return {"", err};
  ReadFileResult result;
  char buffer[65536];
  for (;;) {
    auto [n, read_err] = file.Read(buffer, sizeof buffer);
    if (!read_err.ok()) return {std::move(result.bytes), read_err};
    if (n == 0) break;
    result.bytes.append(buffer, n);
  }
  return result;
}

Error RemoveFile(const std::string& path) {
  if (IsRunningProgramFile(path)) return OsError("remove", path, ETXTBSY);
  if (unlink(path.c_str()) != 0) return OsError("remove", path, errno);
  return Error();
}

Error MakeFolders(const std::string& path, unsigned mode) {
  // An empty path names no folder; it must never be taken for the root.
  if (path.empty()) return OsError("mkdir", "", ENOENT);
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return OsError("mkdir", path, ENOTDIR);
  }
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return Error();  // "/" itself
  size_t slash = path.find_last_of('/', end);
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MakeFolders(path.substr(0, slash), mode); !err.ok()) return err;
  }
  if (mkdir(path.c_str(), static_cast<mode_t>(mode & 0777)) != 0 && errno != EEXIST) {
    return OsError("mkdir", path, errno);
  }
  return Error();
}

Error ChangeMode(const std::string& path, unsigned mode) {
  if (chmod(path.c_str(), static_cast<mode_t>(mode & 0777)) != 0) {
    return OsError("chmod", path, errno);
  }
  return Error();
}

}  // namespace platform
