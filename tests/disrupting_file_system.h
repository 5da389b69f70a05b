// A replacer file system that does the real work on disk but lets a test
// change the disk just before a chosen rename, so that the rename then fails
// with the system's own error (a file gone, a folder in the way).
#pragma once

#include <functional>
#include <string>

#include "platform/replacer.h"

namespace testing_support {

class DisruptingFileSystem final : public platform::ReplacerFileSystem {
 public:
  // Called with the 1-based number of the rename about to happen.
  std::function<void(int rename_number)> before_rename;
  int renames = 0;

  platform::Error WriteFile(const std::string& path, std::string_view bytes,
                            unsigned mode) override {
    return platform::RealReplacerFileSystem().WriteFile(path, bytes, mode);
  }
  platform::Error Rename(const std::string& from, const std::string& to) override {
    ++renames;
    if (before_rename) before_rename(renames);
    return platform::RealReplacerFileSystem().Rename(from, to);
  }
  platform::Error Remove(const std::string& path) override {
    return platform::RealReplacerFileSystem().Remove(path);
  }
};

}  // namespace testing_support
