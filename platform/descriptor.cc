/*
 * Closes the owned descriptor at most once, leaving it empty; Close also reports close's result.
 */
#include "platform/descriptor.h"

#include <unistd.h>

namespace platform {

void Descriptor::Reset() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool Descriptor::Close() {
  if (fd_ < 0) return true;
  return close(std::exchange(fd_, -1)) == 0;
}

}  // namespace platform
