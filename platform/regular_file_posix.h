// Inside platform/ only: the one way the POSIX implementations open a file
// whose bytes they are about to read. Only a regular file is read: a FIFO
// would block the open and a device such as /dev/zero would never end, with
// a caller's lock held all the while. The open itself never blocks
// (O_NONBLOCK), and the type is taken from the open descriptor, so nothing
// can be put in the file's place between the look and the open.
#pragma once

#include <string>

#include "platform/error.h"

namespace platform {

// A descriptor open for reading (close-on-exec, blocking again) on the
// regular file at `path`, or -1 with the error set: the open's own error, or
// "open PATH: not a regular file" for a FIFO, device or socket. A folder is
// opened as before; its first read fails ("Is a directory").
int OpenRegularFileForReading(const std::string& path, Error* err);

}  // namespace platform
