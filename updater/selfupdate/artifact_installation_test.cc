#include "updater/selfupdate/artifact_installation.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>

#include "tests/artifact_folders.h"
#include "tests/log_lines.h"
#include "tests/processes.h"
#include "tests/test_support.h"
#include "tests/zip_bytes.h"
#include "updater/tarn_updater.h"
#include "updater/utilities/box_server.h"
#include "updater/utilities/json_parser.h"

namespace updater::selfupdate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::ArchiveTree;
using testing_support::BoxManifest;
using testing_support::BoxPayload;
using testing_support::ReadFileOrEmpty;
using testing_support::TreeOf;
using testing_support::UnixFile;
using testing_support::UnixFolder;
using testing_support::WriteFileOrDie;
using testing_support::WriteManifest;
using utilities::kRunningCopy;
using Lines = std::vector<std::string>;

const char* const kArtifacts[] = {"ZELLauncher.exe", "ZEL.zip", "sync_client.json"};

std::string Shipped(const std::string& name) { return std::string(kDownloadsFolder) + "/" + name; }
std::string Installed(const std::string& name) {
  return std::string(kFrameworkFolder) + "/" + name;
}

std::vector<SoftwareDetails> Entries(const json& manifest) {
  WriteManifest("./entries.json", manifest);
  return utilities::ParseJSONFile("./entries.json").entries;
}

class ArtifactInstallationTest : public testing_support::ArtifactFolderTest {
 protected:

  // Every artifact fetched and copied, the web folder filled; no launcher.
  void InstallAll() {
    std::vector<SoftwareDetails> entries = Entries(BoxManifest());
    ExtractArtifactsToDownloads(entries);
    CopyArtifactsFromDownloadsToFramework(entries);
  }

};

TEST_F(ArtifactInstallationTest, FetchReplacesEveryShippedCopyAndSkipsTheUpdater) {
  ASSERT_TRUE(fs::create_directories(kDownloadsFolder));
  WriteFileOrDie(Shipped("ZEL.zip"), "an older archive, longer than nothing at all");

  ExtractArtifactsToDownloads(Entries(BoxManifest()));
  for (const char* name : kArtifacts) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(ReadFileOrEmpty(Shipped(name)) == BoxPayload(name));
  }
  // The updater's own entry ("NA" paths) is passed over.
  EXPECT_FALSE(fs::exists("NA"));
  // Missing shipped copies were removed without a line.
  EXPECT_EQ(Lines{}, log_.At("ERROR"));
  EXPECT_FALSE(fs::exists(kFrameworkFolder));
}

TEST_F(ArtifactInstallationTest, CopyUnpacksOnlyTargetsEndingInLowerCaseZip) {
  const std::string fresh =
      testing_support::ZipBytes({UnixFolder("ZEL\\"), UnixFile("ZEL\\new.txt", "new")});
  const std::string older =
      testing_support::ZipBytes({UnixFolder("ZEL\\"), UnixFile("ZEL\\old.txt", "old")});
  struct Case {
    const char* name;
    std::string target;
    bool shipped_present;
    std::string web_from;  // archive bytes whose tree the web folder holds; "" = untouched
  } cases[] = {
      {"lower-case .zip", "./metabase/ro/framework/client.zip", true, fresh},
      {"upper-case .ZIP", "./metabase/ro/framework/client.ZIP", true, ""},
      {"mixed .Zip", "./metabase/ro/framework/client.Zip", true, ""},
      {"copy failed, older archive in place", "./metabase/ro/framework/client.zip", false, older},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Reset();
    fs::remove_all("metabase");
    fs::create_directories(kDownloadsFolder);
    fs::create_directories(kFrameworkFolder);
    if (c.shipped_present) WriteFileOrDie(Shipped("client.zip"), fresh);
    WriteFileOrDie(c.target, older);
    WriteFileOrDie(std::string(kWebFolder) + "/kept.txt", "before");
    json manifest = json::array({{{"softwareId", "TARN-Updater"}, {"newFilePath", "./updater.zip"}},
                                 {{"softwareId", "Web"},
                                  {"downloadFilePath", Shipped("client.zip")},
                                  {"newFilePath", c.target}}});
    CopyArtifactsFromDownloadsToFramework(Entries(manifest));

    EXPECT_TRUE(ReadFileOrEmpty(c.target) == (c.shipped_present ? fresh : older));
    std::map<std::string, std::string> web = TreeOf(kWebFolder);
    if (c.web_from.empty()) {
      EXPECT_EQ((std::map<std::string, std::string>{{"kept.txt", "before"}}), web);
    } else {
      WriteFileOrDie("expected.zip", c.web_from);
      EXPECT_EQ(ArchiveTree("expected.zip"), web);
    }
    EXPECT_FALSE(fs::exists("updater.zip"));
    // A failed copy is named in the log; the unpacking is not.
    EXPECT_EQ(c.shipped_present
                  ? Lines{}
                  : Lines{"open " + Shipped("client.zip") + ": No such file or directory"},
              log_.At("ERROR"));
  }
}

TEST_F(ArtifactInstallationTest, LaunchInstallsAtMostOnceAndStartsTheHeldLauncher) {
  struct Case {
    const char* name;
    std::vector<int> order;  // indexes into the carried manifest
    const char* missing;     // installed copy removed before the launch; nullptr: none
    bool installs;
    bool starts;
  } cases[] = {
      {"everything installed", {0, 1, 2, 3}, nullptr, false, true},
      {"web archive missing", {0, 1, 2, 3}, "ZEL.zip", true, true},
      {"launcher missing, held before its test", {0, 1, 2, 3}, "ZELLauncher.exe", true, true},
      {"no launcher entry", {0, 2, 3}, nullptr, false, false},
      {"launcher listed after the missing copy", {0, 2, 1, 3}, "ZEL.zip", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("metabase");
    InstallAll();
    json carried = BoxManifest();
    json manifest = json::array();
    for (int i : c.order) manifest.push_back(carried[i]);
    WriteManifest(kArtifactManifest, manifest);
    if (c.missing) fs::remove(Installed(c.missing));
    WriteFileOrDie(std::string(kWebFolder) + "/left-over.txt", "old");
    log_.Reset();

    LaunchZEL();
    Lines debug = log_.At("DEBUG");
    auto count = [&](const std::string& prefix) {
      return std::count_if(debug.begin(), debug.end(),
                           [&](const std::string& v) { return v.starts_with(prefix); });
    };
    EXPECT_EQ(c.installs ? 1 : 0, count("Extracting Artifacts"));
    EXPECT_EQ(c.installs ? 1 : 0, count("ExtractArtifactsToDownloads() started "));
    EXPECT_EQ(c.installs ? 1 : 0, count("CopyArtifactsFromDownloadsToFramework() started "));
    for (const char* name : kArtifacts)
      EXPECT_TRUE(ReadFileOrEmpty(Installed(name)) == BoxPayload(name));
    if (c.installs) {
      EXPECT_FALSE(fs::exists(std::string(kWebFolder) + "/left-over.txt"));
    }
    EXPECT_EQ(c.starts ? 1 : 0, count("Launching ZEL"));
    EXPECT_EQ(c.starts ? 1 : 0,
              count("ExecuteZEL() started : ./metabase/ro/framework/ZELLauncher.exe"));
    EXPECT_EQ("LaunchZEL() ended ", debug.back());
    std::vector<int> pids = testing_support::ProcessesRunning(kRunningCopy);
    if (c.starts) pids = testing_support::WaitForProcessesRunning(kRunningCopy, 10s);
    EXPECT_EQ(c.starts ? 1u : 0u, pids.size());
    for (int pid : pids) EXPECT_TRUE(testing_support::KillAndWaitUntilGone(pid, 5s));
  }
}

TEST_F(ArtifactInstallationTest, LaunchWithUnreadableManifestDoesNothing) {
  WriteFileOrDie(kArtifactManifest, "not a manifest");
  LaunchZEL();
  EXPECT_EQ((Lines{"LaunchZEL() started ", "JSON Parsing Started:   ./windows-amd64.json",
                   "LaunchZEL() ended "}),
            log_.At("DEBUG"));
  EXPECT_EQ(Lines{}, log_.At("ERROR"));
  EXPECT_FALSE(fs::exists("metabase"));
  EXPECT_FALSE(fs::exists(kRunningCopy));
}

// The names removed in `folders`, in the order the removals happened.
class RemovalWatch {
 public:
  explicit RemovalWatch(const std::vector<std::string>& folders) {
    fd_ = inotify_init1(IN_NONBLOCK);
    for (const std::string& folder : folders) {
      watches_[inotify_add_watch(fd_, folder.c_str(), IN_DELETE)] = folder;
    }
  }
  ~RemovalWatch() { close(fd_); }

  Lines Removed() {
    Lines removed;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (char* at = buffer; at < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(at);
        removed.push_back(watches_[event->wd] + "/" + event->name);
        at += sizeof(inotify_event) + event->len;
      }
    }
    return removed;
  }

 private:
  int fd_ = -1;
  std::map<int, std::string> watches_;
};

TEST_F(ArtifactInstallationTest, CleanUpRemovesInstalledThenShippedCopiesInManifestOrder) {
  InstallAll();
  WriteFileOrDie(std::string(kDownloadsFolder) + "/windows-amd64.gz", "compressed release");
  WriteFileOrDie(std::string(kFrameworkFolder) + "/windows-amd64.gz", "framework's copy");
  WriteFileOrDie(std::string(kFrameworkFolder) + "/windows-amd64.json", "[]");
  WriteFileOrDie(kRunningCopy, "running copy");
  WriteManifest(kArtifactManifest, BoxManifest());
  const std::string manifest = ReadFileOrEmpty(kArtifactManifest);
  std::map<std::string, std::string> web = TreeOf(kWebFolder);
  ASSERT_FALSE(web.empty());
  RemovalWatch watch({kDownloadsFolder, kFrameworkFolder});
  log_.Reset();

  EXPECT_TRUE(deleteOldArtifacts().ok());
  EXPECT_EQ((Lines{Installed("ZELLauncher.exe"), Shipped("ZELLauncher.exe"), Installed("ZEL.zip"),
                   Shipped("ZEL.zip"), Installed("sync_client.json"), Shipped("sync_client.json"),
                   Shipped("windows-amd64.gz")}),
            watch.Removed());
  // What stays.
  EXPECT_EQ(web, TreeOf(kWebFolder));
  EXPECT_EQ(manifest, ReadFileOrEmpty(kArtifactManifest));
  EXPECT_EQ("[]", ReadFileOrEmpty(std::string(kFrameworkFolder) + "/windows-amd64.json"));
  EXPECT_EQ("framework's copy",
            ReadFileOrEmpty(std::string(kFrameworkFolder) + "/windows-amd64.gz"));
  EXPECT_EQ("running copy", ReadFileOrEmpty(kRunningCopy));
  EXPECT_EQ(Lines{"Deleting Old Contents"}, log_.At("ERROR"));

  // Again, with every file already gone: no further line, no error.
  EXPECT_TRUE(deleteOldArtifacts().ok());
  EXPECT_EQ((Lines{"Deleting Old Contents", "Deleting Old Contents"}), log_.At("ERROR"));
}

TEST_F(ArtifactInstallationTest, CleanUpWithUnreadableManifestRemovesNothing) {
  InstallAll();
  WriteFileOrDie(std::string(kDownloadsFolder) + "/windows-amd64.gz", "compressed release");
  WriteFileOrDie(kArtifactManifest, "[{\"softwareId\":");
  std::map<std::string, std::string> before = testing_support::StampsOf("metabase");
  log_.Reset();

  Error err = deleteOldArtifacts();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(before, testing_support::StampsOf("metabase"));
  EXPECT_EQ((Lines{"Deleting Old Contents", "Error While Parsing File:  " + err.message()}),
            log_.At("ERROR"));
}

}  // namespace
}  // namespace updater::selfupdate
