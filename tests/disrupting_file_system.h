// A replacer file system that does the real work on disk but lets a test
// change the disk just before a chosen step, so that the step then fails with
// the system's own error (a file gone, a folder in the way), or refuse a
// rename with an error of its choice.
#pragma once

#include <functional>
#include <string>

#include "platform/replacer.h"

namespace testing_support {

class DisruptingFileSystem final : public platform::ReplacerFileSystem {
 public:
  // Called with the 1-based number of the rename about to happen.
  std::function<void(int rename_number)> before_rename;
  // Called before the executable is given its second name.
  std::function<void()> before_keep_aside;
  // When set and returning an error, the rename is not done and fails with it.
  std::function<platform::Error(const std::string& from, const std::string& to)> refuse_rename;
  int renames = 0;

  platform::Error WriteFile(const std::string& path, std::string_view bytes,
                            unsigned mode) override {
    return disk().WriteFile(path, bytes, mode);
  }
  platform::Error KeepAside(const std::string& from, const std::string& to) override {
    if (before_keep_aside) before_keep_aside();
    return disk().KeepAside(from, to);
  }
  platform::Error Rename(const std::string& from, const std::string& to) override {
    ++renames;
    if (before_rename) before_rename(renames);
    if (refuse_rename) {
      if (platform::Error err = refuse_rename(from, to); !err.ok()) return err;
    }
    return disk().Rename(from, to);
  }
  platform::Error Remove(const std::string& path) override { return disk().Remove(path); }
  platform::Error SyncFolder(const std::string& folder) override {
    return disk().SyncFolder(folder);
  }
  platform::FileIdentity Identify(const std::string& path) override {
    return disk().Identify(path);
  }

 private:
  static platform::ReplacerFileSystem& disk() { return platform::RealReplacerFileSystem(); }
};

}  // namespace testing_support
