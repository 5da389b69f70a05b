/*
 * Carries out the operations declared in platform/file_system.h with POSIX calls, each failure
 * becoming OsError with the call's errno. StatFile fills a FileStatus from stat, clamping far file
 * times through FromTimespec and naming the file through LastElement; RemovePath tries unlink and
 * then rmdir; FreeSpace scales statvfs block counts to bytes.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_system.h"

namespace platform {
namespace {

using Clock = std::chrono::system_clock;

Clock::time_point FromTimespec(const struct timespec& ts) {
  // File times run far beyond the clock's nanoseconds (1677-2262); such a
  // time reads as the clock's nearest end.
  constexpr int64_t kLastSecond = Clock::time_point::max().time_since_epoch().count() / 1000000000;
  // kLastSecond is the clock's largest nanosecond count divided by 1e9, 9223372036; a second at or
  // past it, either way, would overflow the nanosecond duration.
  if (ts.tv_sec >= kLastSecond) return Clock::time_point::max();
  if (ts.tv_sec <= -kLastSecond) return Clock::time_point::min();
  auto since = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(since));
}

// Trailing slashes are skipped: "a/b/" has end 2, rfind gives 1, begin 2, so the result is "b";
// "///" gives "/" and "" gives "".
std::string LastElement(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? "" : "/";
  size_t slash = path.rfind('/', end);
  size_t begin = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(begin, end + 1 - begin);
}

}  // namespace

FileStatusResult StatFile(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return {{}, OsError("stat", path, errno)};
  FileStatus status;
  status.name = LastElement(path);
  status.size = static_cast<int64_t>(st.st_size);
  // 07777 keeps permission, setuid, setgid and sticky bits and drops the file type bits.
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
  // Saved because rmdir and lstat overwrite errno.
  int unlink_errno = errno;
  if (rmdir(path.c_str()) == 0) return Error();
  int rmdir_errno = errno;
  // rmdir's reason is the one that matters when the path is a folder.
  struct stat st;
  // lstat, so a link to a folder counts as a link and reports unlink's reason.
  bool is_dir = lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  return OsError("remove", path, is_dir ? rmdir_errno : unlink_errno);
}

Error SetFileTimes(const std::string& path, std::chrono::sys_seconds access,
                   std::chrono::sys_seconds modification) {
  struct timespec times[2] = {{static_cast<time_t>(access.time_since_epoch().count()), 0},
                              {static_cast<time_t>(modification.time_since_epoch().count()), 0}};
  // Flags 0 follows symbolic links, so the target's times change.
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return OsError("chtimes", path, errno);
  return Error();
}

FreeSpaceResult FreeSpace(const std::string& path) {
  struct statvfs vfs;
  if (statvfs(path.c_str(), &vfs) != 0) return {0, 0, 0, OsError("statfs", path, errno)};
  // f_blocks and f_bavail count f_frsize units; 1000 blocks of 4096 give 4096000 bytes.
  uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  return {static_cast<uint64_t>(vfs.f_bavail) * unit, static_cast<uint64_t>(vfs.f_blocks) * unit,
          unit, Error()};
}

}  // namespace platform
