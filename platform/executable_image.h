// Whether bytes are a program that this machine can run.
//
// A release image is checked before it replaces the running executable, and
// the executable at the program's path before its kept-aside previous image
// is let go: both must be an ELF executable of this build's class, byte
// order and machine (an executable or a position-independent one). Random
// bytes, a script or a program for another architecture are refused with a
// text that says what they are. Stateless; any thread may call it.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

// No error when `image` begins with the ELF header of a program for this
// machine; otherwise "not a program for this machine: REASON".
Error CheckExecutableImage(std::string_view image);

// The same for the file at `path`, reading only its header; a file that
// cannot be read is refused with the read's error.
Error CheckExecutableFile(const std::string& path);

}  // namespace platform
