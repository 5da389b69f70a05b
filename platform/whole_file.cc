/*
 * Reads a whole file into memory or writes bytes over one with plain POSIX calls, retrying calls
 * interrupted by signals.
 */
#include "platform/whole_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

FileContent ReadWholeFile(const std::string& path) {
  FileContent content;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a file that does not exist is marked missing; any other open failure leaves it false
    // with the error set.
    content.missing = errno == ENOENT;
    content.err = OsError("open", path, errno);
    return content;
  }
  char buffer[8192];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      content.err = OsError("read", path, errno);
      // On a read error the bytes read so far stay in content.bytes.
      break;
    }
    if (n == 0) break;
    content.bytes.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return content;
}

Error WriteWholeFile(const std::string& path, std::string_view bytes, unsigned mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return OsError("open", path, errno);
  Error err;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = OsError("write", path, errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  // A close failure is reported only when no write failed, so the first error wins.
  if (close(fd) != 0 && err.ok()) err = OsError("close", path, errno);
  return err;
}

}  // namespace platform
