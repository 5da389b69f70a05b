// Whole-file reads and writes: a file's entire content in one call.
//
// No state, no locks: callers keep writers of the same file apart. Errors
// name the operation and the path ("open ./updates/cktime: Is a directory").
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

struct FileContent {
  std::string bytes;
  Error err;
  bool missing = false;  // err is set because no file exists at the path
};

// Reads every byte of the file at `path`.
FileContent ReadWholeFile(const std::string& path);

// Creates or truncates `path` with `mode` (less the creation mask; the mode of
// an existing file is kept) and writes every byte of `bytes`. A failed close
// is reported, as the data may not have reached the disk.
Error WriteWholeFile(const std::string& path, std::string_view bytes, unsigned mode);

}  // namespace platform
