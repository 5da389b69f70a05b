/*
 * Test helpers for the carried resource box and for installation folders. They give the box's
 * files and manifest, folder and zip contents as maps from path to bytes, and stamps for each
 * entry that show nothing was changed. LogSince reads the log file again on every query and counts
 * only the lines past its mark. ArtifactFolderTest sets up a per-test folder, logging, the shared
 * file server and the updater's mode globals, and stops the launcher's running copy afterwards.
 * ExpectLauncherServesTheLoginPage compares the launcher's "/lf" page with the index.html inside a
 * zip archive.
 */
#include "tests/artifact_folders.h"

#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "platform/resource_box.h"
#include "platform/zip_reader.h"
#include "tests/log_lines.h"
#include "tests/processes.h"
#include "updater/local_server.h"
#include "updater/resource_box.h"
#include "updater/tarn_updater.h"
#include "updater/utilities/box_server.h"

namespace testing_support {

namespace fs = std::filesystem;

void EnsureLocalFileServer() {
  static std::once_flag once;
  // The once_flag makes later calls return at once, so the box is registered before the server
  // starts, once per process.
  std::call_once(once, [] {
    updater::registerExecutablesBox();
    updater::StartServer();
  });
}

std::string BoxPayload(const std::string& name) {
  // The box is built on the first call and reused by every later call.
  static const platform::ResourceBox box = platform::CarriedBox(updater::kExecutablesBox);
  const platform::BoxFile* file = box.FindFile(name);
  // A missing file and an empty file both give "", so callers cannot tell them apart.
  return file == nullptr ? std::string() : std::string(file->bytes);
}

// Parsing "" throws, so a box without the manifest makes this throw rather than return empty JSON.
nlohmann::json BoxManifest() { return nlohmann::json::parse(BoxPayload("windows-amd64.json")); }

void WriteManifest(const std::string& path, const nlohmann::json& entries) {
  WriteFileOrDie(path, entries.dump());
}

std::map<std::string, std::string> TreeOf(const std::string& folder) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  // The error_code overload turns a missing folder into an empty map instead of an exception.
  if (!fs::is_directory(folder, ec)) return tree;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    std::string relative = fs::relative(entry.path(), folder).generic_string();
    // Keys are generic relative paths with '/' separators, for example "ZEL/lfClient/index.html".
    tree[relative] = entry.is_directory() ? "<dir>" : ReadFileOrEmpty(entry.path().string());
  }
  return tree;
}

std::map<std::string, std::string> ArchiveTree(const std::string& path) {
  auto [reader, err] = platform::ZipReader::Open(path);
  if (!err.ok()) throw std::runtime_error("open " + path + ": " + err.message());
  std::map<std::string, std::string> tree;
  for (size_t i = 0; i < reader->EntryCount(); ++i) {
    platform::ZipEntry entry = reader->Entry(i).entry;
    std::string name = entry.name;
    // Backslashes become '/' and trailing slashes are dropped, so "ZEL\lfClient\" becomes
    // "ZEL/lfClient" and matches TreeOf's keys.
    for (char& c : name) {
      if (c == '\\') c = '/';
    }
    while (name.ends_with('/')) name.pop_back();
    if (entry.is_folder) {
      tree[name] = "<dir>";
      continue;
    }
    auto [data, data_err] = reader->OpenData(i);
    if (!data_err.ok()) throw std::runtime_error("entry " + entry.name + ": " + data_err.message());
    std::string bytes;
    char buffer[65536];
    // Reads in 64 KiB chunks until a read returns size 0; any read error throws with the entry's
    // name.
    for (;;) {
      auto [size, read_err] = data->Read(buffer, sizeof buffer);
      if (!read_err.ok())
        throw std::runtime_error("entry " + entry.name + ": " + read_err.message());
      if (size == 0) break;
      bytes.append(buffer, size);
    }
    tree[name] = bytes;
  }
  return tree;
}

std::map<std::string, std::string> StampsOf(const std::string& folder) {
  std::map<std::string, std::string> stamps;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return stamps;
  auto stamp = [](const std::string& path) {
    struct stat st;
    // lstat stamps a symlink itself and not its target; an entry that cannot be stat'ed gets "?".
    if (lstat(path.c_str(), &st) != 0) return std::string("?");
    // For example, inode 12, size 3 and mtime 100 s plus 5 ns give "12/3/100.5".
    return std::to_string(st.st_ino) + "/" + std::to_string(st.st_size) + "/" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  };
  // The iterator yields only entries below the folder, so the folder's own stamp is kept under
  // ".".
  stamps["."] = stamp(folder);
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    stamps[fs::relative(entry.path(), folder).generic_string()] = stamp(entry.path().string());
  }
  return stamps;
}

LogSince::LogSince(std::string path) : path_(std::move(path)) { Reset(); }

// The mark is the number of lines now in the log, so later queries skip those lines.
void LogSince::Reset() { mark_ = ReadLogLines(path_).size(); }

std::vector<std::string> LogSince::At(const std::string& level) const {
  std::vector<LogLine> lines = ReadLogLines(path_);
  std::vector<std::string> values;
  for (size_t i = mark_; i < lines.size(); ++i) {
    if (lines[i].level == level) values.push_back(lines[i].values);
  }
  return values;
}

std::vector<std::string> LogSince::Among(const std::vector<std::string>& wanted) const {
  std::vector<LogLine> lines = ReadLogLines(path_);
  std::vector<std::string> found;
  for (size_t i = mark_; i < lines.size(); ++i) {
    // A line matches only when its whole values string equals one of `wanted`.
    if (std::find(wanted.begin(), wanted.end(), lines[i].values) != wanted.end()) {
      found.push_back(lines[i].values);
    }
  }
  return found;
}

size_t LogSince::Count(const std::string& level, const std::string& prefix) const {
  // Count filters At's result, so it sees the same lines after the mark.
  std::vector<std::string> values = At(level);
  return static_cast<size_t>(std::count_if(
      values.begin(), values.end(), [&](const std::string& v) { return v.starts_with(prefix); }));
}

void ArtifactFolderTest::SetUp() {
  dir_.Enter();
  LogToFile(kLog);
  EnsureLocalFileServer();
  // These process globals are reset so that each test starts from the same values, whatever an
  // earlier test set.
  updater::NormalMode = true;
  updater::OptionalArgument.clear();
  // log_ was marked when the fixture was built, before this SetUp entered dir_ and set up logging;
  // marking again counts the log as it stands now.
  log_.Reset();
}

void ArtifactFolderTest::TearDown() { KillProcessesRunning(updater::utilities::kRunningCopy); }

void ExpectLauncherServesTheLoginPage(const std::string& archive) {
  httplib::Client launcher("localhost", 4337);
  // The result is false when no connection could be made, and the assertion then prints the
  // library's error.
  auto page = launcher.Get("/lf");
  ASSERT_TRUE(page) << httplib::to_string(page.error());
  EXPECT_EQ(200, page->status);
  std::map<std::string, std::string> web = ArchiveTree(archive);
  // The page must equal the archive's index.html byte for byte.
  EXPECT_EQ(web["ZEL/lfClient/index.html"], page->body);
  EXPECT_NE(std::string::npos, page->body.find("ZEL Centre Login"));
}

}  // namespace testing_support
