// Helpers for tests of the artifact check and installation: the real local
// file server of the test process over the carried box, the box's files and
// manifest, and views of the installation folders (trees, file stamps).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace testing_support {

// Registers the carried box and starts the local file server on port 8888,
// once per process (each test process has its own network).
void EnsureLocalFileServer();

// The bytes of the file `name` of the carried box "executables" (the bytes
// the local file server serves); "" when the box has no such file.
std::string BoxPayload(const std::string& name);

// The carried artifact manifest, parsed.
nlohmann::json BoxManifest();

// Writes `entries` as a manifest file at `path`.
void WriteManifest(const std::string& path, const nlohmann::json& entries);

// Every entry below `folder`, by path relative to it: "<dir>" for a folder,
// the bytes for a file. Empty when the folder is missing.
std::map<std::string, std::string> TreeOf(const std::string& folder);

// The tree that the zip archive at `path` describes, in TreeOf's form, its
// names split at "\" and "/".
std::map<std::string, std::string> ArchiveTree(const std::string& path);

// Identity and last change of every entry below `folder` (inode, size and
// modification time in nanoseconds), to show that nothing was written.
std::map<std::string, std::string> StampsOf(const std::string& folder);

// The log lines written to the log file `path` after the object was made (or
// after the last Reset()).
class LogSince {
 public:
  explicit LogSince(std::string path);
  void Reset();
  // The values of the lines at `level`.
  std::vector<std::string> At(const std::string& level) const;
  // The values that are among `wanted`, at any level, in log order.
  std::vector<std::string> Among(const std::vector<std::string>& wanted) const;
  // How many lines at `level` have values that begin with `prefix`.
  size_t Count(const std::string& level, const std::string& prefix) const;

 private:
  std::string path_;
  size_t mark_ = 0;
};

// A test in a fresh installation folder of its own, logging to
// "logs/updater.log" there, with the process's local file server serving the
// carried box; the launcher's running copy started by a test ends with it.
class ArtifactFolderTest : public ::testing::Test {
 protected:
  static constexpr char kLog[] = "logs/updater.log";

  void SetUp() override;
  void TearDown() override;

  ScopedTempDir dir_;
  LogSince log_{kLog};
};

// Checks that the launcher on port 4337 serves the login page "/lf" from the
// web client that the web-client archive at `archive` holds.
void ExpectLauncherServesTheLoginPage(const std::string& archive);

}  // namespace testing_support
