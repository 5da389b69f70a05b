#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_system.h"
#include "platform/regular_file_posix.h"

namespace platform {
namespace {

using Clock = std::chrono::system_clock;

Clock::time_point FromTimespec(const struct timespec& ts) {
  auto since = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(since));
}

struct timespec ToTimespec(Clock::time_point when) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000;
    --ts.tv_sec;
  }
  return ts;
}

std::string LastElement(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? "" : "/";
  size_t slash = path.rfind('/', end);
  size_t begin = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(begin, end + 1 - begin);
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

FileStatusResult StatFile(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return {{}, OsError("stat", path, errno)};
  FileStatus status;
  status.name = LastElement(path);
  status.size = static_cast<int64_t>(st.st_size);
  status.mode = static_cast<uint32_t>(st.st_mode & 07777);
  status.modification_time = FromTimespec(st.st_mtim);
  status.is_dir = S_ISDIR(st.st_mode);
  return {std::move(status), Error()};
}

Error RenamePath(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) return OsError("rename", from + " " + to, errno);
  return Error();
}

Error RemovePath(const std::string& path) {
  if (unlink(path.c_str()) == 0) return Error();
  int unlink_errno = errno;
  if (rmdir(path.c_str()) == 0) return Error();
  int rmdir_errno = errno;
  // rmdir's reason is the one that matters when the path is a folder.
  struct stat st;
  bool is_dir = lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  return OsError("remove", path, is_dir ? rmdir_errno : unlink_errno);
}

BytesResult ReadWholeFile(const std::string& path) {
  Error open_err;
  Descriptor fd(OpenRegularFileForReading(path, &open_err));
  if (fd.get() < 0) return {"", open_err};
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {"", OsError("read", path, errno)};
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return {std::move(bytes), Error()};
}

Error SetFileTimes(const std::string& path, Clock::time_point access,
                   Clock::time_point modification) {
  struct timespec times[2] = {ToTimespec(access), ToTimespec(modification)};
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return OsError("chtimes", path, errno);
  return Error();
}

FreeSpaceResult FreeSpace(const std::string& path) {
  struct statvfs vfs;
  if (statvfs(path.c_str(), &vfs) != 0) return {0, 0, 0, OsError("statfs", path, errno)};
  uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  return {static_cast<uint64_t>(vfs.f_bavail) * unit, static_cast<uint64_t>(vfs.f_blocks) * unit,
          unit, Error()};
}

}  // namespace platform
