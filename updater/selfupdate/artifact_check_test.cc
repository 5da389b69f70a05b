/*
 * Tests the artifact check and the probe in a real installation folder. Each test starts in a
 * fresh folder from ArtifactFolderTest, with the process's file server serving the carried box.
 * Log lines written since the last Mark() show which branch ran. The launcher starts as a real
 * process under kRunningCopy, so tests wait for it, check its command line and stop it before the
 * next launch. Probe tests stand up a fake HTTP server or HoldingServer, a raw socket peer that
 * answers partly or not at all, each case on its own loopback port.
 */
#include "updater/selfupdate/artifact_check.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/xxhash64.h"
#include "tests/artifact_folders.h"
#include "tests/e2e_harness.h"
#include "tests/log_lines.h"
#include "tests/processes.h"
#include "tests/test_support.h"
#include "tests/zip_bytes.h"
#include "updater/selfupdate/artifact_installation.h"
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
using testing_support::StampsOf;
using testing_support::TreeOf;
using testing_support::WriteFileOrDie;
using testing_support::WriteManifest;
using utilities::kRunningCopy;
using Lines = std::vector<std::string>;

// Installed copies in the framework folder; tests overwrite or remove them to steer the check into
// each branch.
constexpr char kInstalledLauncher[] = "./metabase/ro/framework/ZELLauncher.exe";
constexpr char kInstalledArchive[] = "./metabase/ro/framework/ZEL.zip";
constexpr char kInstalledSettings[] = "./metabase/ro/framework/sync_client.json";
// The three artifacts whose downloaded and installed copies ExpectEverythingInstalled compares
// with the carried payload.
const char* const kArtifacts[] = {"ZELLauncher.exe", "ZEL.zip", "sync_client.json"};

// The checksum in the form the manifest records and the check compares: the decimal text of the
// XXH64 value.
std::string Checksum(const std::string& bytes) { return std::to_string(platform::Xxh64(bytes)); }

// The carried manifest's entry with id `id`.
json& EntryWithId(json& entries, const std::string& id) {
  for (json& entry : entries) {
    if (entry["softwareId"] == id) return entry;
  }
  // Throwing makes a manifest without that id fail the test at once, instead of editing the wrong
  // entry.
  throw std::runtime_error("no entry " + id);
}

// Every test runs in a fresh installation folder, with the process's own
// local file server serving the carried box.
class ArtifactCheckTest : public testing_support::ArtifactFolderTest {
 protected:
  // Ends every launcher started so far, so that the next launch can replace
  // the running copy.
  void StopLaunchers() {
    // Each kill waits up to 5 s for the process to go; a launcher still present fails the test.
    for (int pid : testing_support::ProcessesRunning(kRunningCopy)) {
      EXPECT_TRUE(testing_support::KillAndWaitUntilGone(pid, 5s));
    }
  }

  // A first run in the empty folder; afterwards every copy is in place and
  // no launcher runs. Later lines are read from Mark() on.
  void InstallEverything() {
    ASSERT_TRUE(checkAndExtractArtifacts().ok());
    // A first run in an empty folder takes the missing-download path, which fetches, copies and
    // launches exactly once.
    ASSERT_EQ(1u, testing_support::WaitForProcessesRunning(kRunningCopy, 10s).size());
    StopLaunchers();
    Mark();
  }

  void Mark() { log_.Reset(); }
  Lines Since(const std::string& level) { return log_.At(level); }
  Lines SinceAmong(const Lines& wanted) { return log_.Among(wanted); }
  size_t CountSince(const std::string& level, const std::string& prefix) {
    return log_.Count(level, prefix);
  }

  // The one launcher that runs, started with the launcher's arguments.
  void ExpectOneLauncherRunning() {
    std::vector<int> pids = testing_support::WaitForProcessesRunning(kRunningCopy, 10s);
    ASSERT_EQ(1u, pids.size());
    // A launch through the check runs the running copy with the single argument "launcher".
    EXPECT_EQ((Lines{kRunningCopy, "launcher"}), testing_support::CommandLineOf(pids[0]));
  }

  void ExpectEverythingInstalled() {
    for (const char* name : kArtifacts) {
      SCOPED_TRACE(name);
      std::string bytes = BoxPayload(name);
      ASSERT_FALSE(bytes.empty());
      // == inside EXPECT_TRUE keeps the binary payloads out of the failure message, where
      // EXPECT_EQ would print them.
      EXPECT_TRUE(ReadFileOrEmpty(std::string(kDownloadsFolder) + "/" + name) == bytes);
      EXPECT_TRUE(ReadFileOrEmpty(std::string(kFrameworkFolder) + "/" + name) == bytes);
    }
    // The web folder must hold exactly the archive's tree, with nothing left over.
    EXPECT_EQ(ArchiveTree(std::string(ZEL_BOX_PAYLOAD_DIR) + "/ZEL.zip"), TreeOf(kWebFolder));
  }
};

TEST_F(ArtifactCheckTest, FirstRunFetchesCopiesUnpacksAndLaunchesOnce) {
  ASSERT_FALSE(fs::exists(kArtifactManifest));
  ASSERT_TRUE(checkAndExtractArtifacts().ok());

  EXPECT_TRUE(ReadFileOrEmpty(kArtifactManifest) == BoxPayload("windows-amd64.json"));
  ExpectEverythingInstalled();
  // "\" in the archive's names became folders: no name keeps a backslash.
  std::map<std::string, std::string> web = TreeOf(kWebFolder);
  EXPECT_EQ("<dir>", web["ZEL/lfClient"]);
  EXPECT_TRUE(web["ZEL/lfClient/index.html"].find("ZEL Centre Login") != std::string::npos);
  for (const auto& [path, content] : web) EXPECT_EQ(std::string::npos, path.find('\\')) << path;
  ExpectOneLauncherRunning();
  EXPECT_TRUE(ReadFileOrEmpty(kRunningCopy) == BoxPayload("ZELLauncher.exe"));

  // The web folder did not exist yet: emptying it fails and is logged.
  EXPECT_EQ((Lines{"No Files in downloads..extracting ",
                   "RemoveContents() error:   open ./metabase/ro/web: No such file or directory"}),
            Since("ERROR"));
  // One pass of extraction, copy and launch, in this order. "Extracting Artifacts" is among the
  // wanted lines but must not appear: the launch found every copy already in place.
  EXPECT_EQ(
      (Lines{"checkAndExtractArtifacts() started ", "No Files in downloads..extracting ",
             "ExtractArtifactsToDownloads() started ", "ExtractArtifactsToDownloads() Ended ",
             "Extracted ", "CopyArtifactsFromDownloadsToFramework() started ",
             "CopyArtifactsFromDownloadsToFramework() ended ", "Copied to framework ",
             "LaunchZEL() started ", "Launching ZEL", "LaunchZEL() ended ",
             "checkAndExtractArtifacts() Ended "}),
      SinceAmong({"checkAndExtractArtifacts() started ", "No Files in downloads..extracting ",
                  "ExtractArtifactsToDownloads() started ", "ExtractArtifactsToDownloads() Ended ",
                  "Extracted ", "CopyArtifactsFromDownloadsToFramework() started ",
                  "CopyArtifactsFromDownloadsToFramework() ended ", "Copied to framework ",
                  "LaunchZEL() started ", "Extracting Artifacts", "Launching ZEL",
                  "LaunchZEL() ended ", "checkAndExtractArtifacts() Ended "}));
  // The launcher is executed once, and from the framework copy.
  EXPECT_EQ(1u,
            CountSince("DEBUG", "ExecuteZEL() started : ./metabase/ro/framework/ZELLauncher.exe"));
  EXPECT_EQ(1u, CountSince("DEBUG", "ExecuteZEL() started"));
}

TEST_F(ArtifactCheckTest, EverythingInPlaceWritesNothingAndLogsOneMatchPerArtifact) {
  struct Case {
    const char* name;
    bool updated_manifest;
    Lines errors;
  } cases[] = {
      {"without an updated manifest",
       false,
       {"artifactsCheckingWithoutUpdatedJSON Hash Matched ",
        "artifactsCheckingWithoutUpdatedJSON Hash Matched ",
        "artifactsCheckingWithoutUpdatedJSON Hash Matched "}},
      {"with an updated manifest",
       true,
       {"Hash Matched :  TARN-ZEL", "Hash Matched :  ZEL-Client", "Hash Matched :  Sync-Client"}},
  };
  // Installed once; each case then runs over the unchanged folder in one of the two modes.
  InstallEverything();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed first, so the case without an updated manifest really runs the first mode.
    fs::remove(kUpdatedManifest);
    if (c.updated_manifest) WriteManifest(kUpdatedManifest, BoxManifest());
    // Stamps of everything under metabase; an equal map afterwards shows the run wrote nothing.
    std::map<std::string, std::string> before = StampsOf("metabase");
    Mark();

    ASSERT_TRUE(checkAndExtractArtifacts().ok());
    EXPECT_EQ(before, StampsOf("metabase"));
    // Match lines go to the error level in both modes, one per artifact; with the updated manifest
    // each line carries the software id.
    EXPECT_EQ(c.errors, Since("ERROR"));
    EXPECT_EQ(0u, CountSince("DEBUG", "Extracting Artifacts"));
    EXPECT_EQ(
        1u, CountSince("DEBUG", "ExecuteZEL() started : ./metabase/ro/framework/ZELLauncher.exe"));
    ExpectOneLauncherRunning();
    StopLaunchers();
  }
}

TEST_F(ArtifactCheckTest, AShippedCopyThatDiffersFromTheManifestIsLeftAlone) {
  const std::string sum = BoxManifest()[3]["hashChecksum"];
  // Each row makes the recorded text and the shipped checksum disagree: either the shipped bytes
  // change, or the recorded value is the right number spelled differently, which the text
  // comparison rejects just the same.
  struct Case {
    const char* name;
    std::string recorded_sum;  // the manifest's checksum of the sync settings
    bool change_shipped;
  } cases[] = {
      {"shipped copy changed", sum, true}, {"leading zero", "0" + sum, false},
      {"sign", "+" + sum, false},          {"blank before", " " + sum, false},
      {"blank after", sum + " ", false},
  };
  InstallEverything();
  const std::string shipped = std::string(kDownloadsFolder) + "/sync_client.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json manifest = BoxManifest();
    EntryWithId(manifest, "Sync-Client")["hashChecksum"] = c.recorded_sum;
    WriteManifest(kArtifactManifest, manifest);
    WriteFileOrDie(shipped,
                   c.change_shipped ? "{\"shipped\":\"other\"}" : BoxPayload("sync_client.json"));
    // The installed copy differs too: a check that went on would log it.
    WriteFileOrDie(kInstalledSettings, "{\"installed\":\"other\"}");
    std::map<std::string, std::string> before = StampsOf("metabase");
    Mark();

    ASSERT_TRUE(checkAndExtractArtifacts().ok());
    // Nothing under metabase changes and only the other two artifacts log a match, although the
    // installed settings differ.
    EXPECT_EQ(before, StampsOf("metabase"));
    EXPECT_EQ((Lines{"artifactsCheckingWithoutUpdatedJSON Hash Matched ",
                     "artifactsCheckingWithoutUpdatedJSON Hash Matched "}),
              Since("ERROR"));
    ExpectOneLauncherRunning();
    StopLaunchers();
  }
}

TEST_F(ArtifactCheckTest, MissingInstalledArchiveEmptiesTheWebFolderAndTheLaunchInstallsAll) {
  InstallEverything();
  fs::remove(kInstalledArchive);
  // A stray file that the refill must remove.
  WriteFileOrDie(std::string(kWebFolder) + "/left-over.txt", "old");
  Mark();

  ASSERT_TRUE(checkAndExtractArtifacts().ok());
  // After the run every copy is back, and the web folder holds only the archive's tree, so
  // left-over.txt is gone.
  ExpectEverythingInstalled();
  ExpectOneLauncherRunning();
  // The missing installed copy's read failure comes from its checksum.
  EXPECT_EQ((Lines{"artifactsCheckingWithoutUpdatedJSON Hash Matched ",
                   "open ./metabase/ro/framework/ZEL.zip: No such file or directory",
                   "artifactsCheckingWithoutUpdatedJSON Old hash mismatch ",
                   "artifactsCheckingWithoutUpdatedJSON Hash Matched "}),
            Since("ERROR"));
  // Row 4 empties the web folder and fails to unpack the missing archive;
  // the launch then fetches and copies every artifact once and starts the
  // launcher.
  EXPECT_EQ((Lines{"artifactsCheckingWithoutUpdatedJSON Old hash mismatch ",
                   "RemoveContents() Started:   ./metabase/ro/web", "LaunchZEL() started ",
                   "Extracting Artifacts", "ExtractArtifactsToDownloads() started ",
                   "CopyArtifactsFromDownloadsToFramework() started ",
                   "RemoveContents() Started:   ./metabase/ro/web", "Launching ZEL",
                   "LaunchZEL() ended "}),
            SinceAmong({"artifactsCheckingWithoutUpdatedJSON Old hash mismatch ",
                        "RemoveContents() Started:   ./metabase/ro/web", "LaunchZEL() started ",
                        "Extracting Artifacts", "ExtractArtifactsToDownloads() started ",
                        "CopyArtifactsFromDownloadsToFramework() started ", "Launching ZEL",
                        "LaunchZEL() ended "}));
}

TEST_F(ArtifactCheckTest, UpdatedManifestWithoutAMismatchKeepsTheInstalledCopy) {
  // A small archive with a folder and one file, named with backslashes like the carried archive;
  // the second case records its checksum in the updated manifest.
  const std::string other_archive = testing_support::ZipBytes(
      {testing_support::UnixFolder("ZEL\\"), testing_support::UnixFile("ZEL\\other.txt", "other")});
  struct Case {
    const char* name;
    std::function<json()> prepare;  // changes the installed copies, gives the updated manifest
    std::string installed_path;
    std::string installed_bytes;
    Lines errors;
    std::string lookup_line;  // "" when the updated manifest has no entry for the artifact
    bool web_from_installed;  // else the web folder stays as it was
  } cases[] = {
      {"no entry for the differing artifact",
       [] {
         WriteFileOrDie(kInstalledSettings, "{\"installed\":\"local\"}");
         json updated = BoxManifest();
         // Erasing the entry at index 3 removes the sync settings entry, so the differing artifact
         // has no entry in the updated manifest.
         updated.erase(3);
         return updated;
       },
       kInstalledSettings,
       "{\"installed\":\"local\"}",
       {"Hash Matched :  TARN-ZEL", "Hash Matched :  ZEL-Client"},
       "",
       false},
      {"entry with the installed copy's checksum",
       [&] {
         WriteFileOrDie(kInstalledArchive, other_archive);
         json updated = BoxManifest();
         // The updated manifest records exactly the installed archive's checksum, so the changed
         // installed copy is accepted.
         EntryWithId(updated, "ZEL-Client")["hashChecksum"] = Checksum(other_archive);
         return updated;
       },
       kInstalledArchive,
       other_archive,
       {"Hash Matched :  TARN-ZEL", "Hash Matched :  Sync-Client"},
       "artifactsCheckingWithUpdatedJSON updated hash matched ",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh installation, because the cases change different installed
    // copies.
    InstallEverything();
    WriteManifest(kUpdatedManifest, c.prepare());
    std::map<std::string, std::string> web_before = StampsOf(kWebFolder);
    Mark();

    ASSERT_TRUE(checkAndExtractArtifacts().ok());
    EXPECT_TRUE(ReadFileOrEmpty(c.installed_path) == c.installed_bytes);
    EXPECT_EQ(c.errors, Since("ERROR"));
    // Exactly one artifact differs from its shipped copy in each case.
    EXPECT_EQ(1u, CountSince("DEBUG", "artifactsCheckingWithUpdatedJSON old hash mismatch "));
    // Without an entry no lookup line appears at all; with one, only the matched line appears.
    EXPECT_EQ(c.lookup_line.empty() ? 0u : 1u,
              CountSince("DEBUG", c.lookup_line.empty() ? "artifactsCheckingWithUpdatedJSON updated"
                                                        : c.lookup_line));
    EXPECT_EQ(0u, CountSince("DEBUG", "artifactsCheckingWithUpdatedJSON updated hash mismatched"));
    if (c.web_from_installed) {
      // The accepted web client refills the web folder from the installed archive, not from the
      // shipped one.
      EXPECT_EQ(ArchiveTree(kInstalledArchive), TreeOf(kWebFolder));
    } else {
      EXPECT_EQ(web_before, StampsOf(kWebFolder));
    }
    // Nothing started early: one launch, from the installed launcher.
    EXPECT_EQ(1u, CountSince("DEBUG", "LaunchZEL() started "));
    EXPECT_EQ(1u, CountSince("DEBUG", "ExecuteZEL() started"));
    EXPECT_EQ(
        1u, CountSince("DEBUG", "ExecuteZEL() started : ./metabase/ro/framework/ZELLauncher.exe"));
    ExpectOneLauncherRunning();
    StopLaunchers();
    // Removing the installation and the manifest lets the next case's InstallEverything start from
    // an empty folder.
    fs::remove_all("metabase");
    fs::remove(kArtifactManifest);
  }
}

TEST_F(ArtifactCheckTest, UpdatedManifestWithAnotherChecksumFallsBackToItsShippedCopies) {
  InstallEverything();
  // The installed launcher and archive both differ; only the first is examined.
  WriteFileOrDie(kInstalledLauncher, "a launcher of another build");
  WriteFileOrDie(kInstalledArchive, "an archive of another build");
  // The fallback sources: two web archives and two launcher files, of which only the last launcher
  // file is a real program.
  fs::create_directories("old");
  testing_support::WriteZipOrDie("old/a.zip", {testing_support::UnixFolder("ZEL\\"),
                                               testing_support::UnixFile("ZEL\\a.txt", "a")});
  testing_support::WriteZipOrDie("old/b.zip", {testing_support::UnixFolder("ZEL\\"),
                                               testing_support::UnixFile("ZEL\\b.txt", "b")});
  // This launcher file is never started, because extractOldDownloads keeps the last launcher
  // entry.
  WriteFileOrDie("old/first-launcher", "never started");
  fs::copy_file(ZEL_FAKE_LAUNCHER, "old/launcher");
  // The launcher is examined first, and its first candidate's checksum "1" differs from the
  // installed launcher's, so the run falls back at once. The web-client entries have no checksum
  // and only serve as refill sources.
  WriteManifest(kUpdatedManifest,
                json::array({{{"softwareId", "ZEL-Client"}, {"downloadFilePath", "./old/a.zip"}},
                             {{"softwareId", "TARN-ZEL"},
                              {"hashChecksum", "1"},
                              {"downloadFilePath", "./old/first-launcher"}},
                             {{"softwareId", "ZEL-Client"}, {"downloadFilePath", "./old/b.zip"}},
                             {{"softwareId", "TARN-ZEL"},
                              {"hashChecksum", "2"},
                              {"downloadFilePath", "./old/launcher"}}}));
  std::map<std::string, std::string> downloads = StampsOf(kDownloadsFolder);
  std::map<std::string, std::string> framework = StampsOf(kFrameworkFolder);
  Mark();

  ASSERT_TRUE(checkAndExtractArtifacts().ok());
  // Refilled from every "ZEL-Client" entry in turn: the last one's tree stays.
  EXPECT_EQ(ArchiveTree("old/b.zip"), TreeOf(kWebFolder));
  std::vector<int> pids = testing_support::WaitForProcessesRunning(kRunningCopy, 10s);
  ASSERT_EQ(1u, pids.size());
  // The running copy holds the fallback launcher's bytes, not the installed launcher's.
  EXPECT_TRUE(ReadFileOrEmpty(kRunningCopy) == ReadFileOrEmpty("old/launcher"));
  // No extraction, no copy, no launch of the installed launcher.
  EXPECT_EQ(downloads, StampsOf(kDownloadsFolder));
  EXPECT_EQ(framework, StampsOf(kFrameworkFolder));
  // Nothing at error level: the fallback path logs only at debug.
  EXPECT_EQ(Lines{}, Since("ERROR"));
  // Both archives are unpacked in manifest order before the single execution from ./old/launcher,
  // and no LaunchZEL line appears.
  EXPECT_EQ(
      (Lines{
          "artifactsCheckingWithUpdatedJSON() started ",
          "artifactsCheckingWithUpdatedJSON old hash mismatch ",
          "artifactsCheckingWithUpdatedJSON updated hash mismatched ",
          "artifactsCheckingWithUpdatedJSON  updated hash mismatch", "Copying zip from downloads",
          "Unzip() started : ./old/a.zip ---------- ./metabase/ro/web",
          "artifactsCheckingWithUpdatedJSON  updated hash mismatch", "Copying zip from downloads",
          "Unzip() started : ./old/b.zip ---------- ./metabase/ro/web",
          "ExecuteZEL() started : ./old/launcher", "artifactsCheckingWithUpdatedJSON() Ended "}),
      SinceAmong({"artifactsCheckingWithUpdatedJSON() started ",
                  "artifactsCheckingWithUpdatedJSON old hash mismatch ",
                  "artifactsCheckingWithUpdatedJSON updated hash mismatched ",
                  "artifactsCheckingWithUpdatedJSON  updated hash mismatch",
                  "Copying zip from downloads",
                  "Unzip() started : ./old/a.zip ---------- ./metabase/ro/web",
                  "Unzip() started : ./old/b.zip ---------- ./metabase/ro/web",
                  "ExecuteZEL() started : ./old/launcher", "LaunchZEL() started ",
                  "artifactsCheckingWithUpdatedJSON() Ended "}));
}

TEST_F(ArtifactCheckTest, ExtractOldDownloadsGivesTheLastLauncherEntryOrAnEmptyOne) {
  json with = json::array({{{"softwareId", "TARN-ZEL"}, {"downloadFilePath", "./first"}},
                           {{"softwareId", "TARN-Updater"}, {"downloadFilePath", "./updater"}},
                           {{"softwareId", "TARN-ZEL"}, {"downloadFilePath", "./last"}}});
  WriteManifest("updated.json", with);
  auto entries = utilities::ParseJSONFile("./updated.json").entries;
  // Of two launcher entries, the later one is returned.
  EXPECT_EQ("./last", extractOldDownloads(entries).DownloadFilePath);
  // Only the updater entry remains: with no launcher entry the result is a default
  // SoftwareDetails, and with no web-client entry the web folder is never created.
  entries.erase(entries.begin() + 2);
  entries.erase(entries.begin());
  EXPECT_EQ(SoftwareDetails{}, extractOldDownloads(entries));
  EXPECT_FALSE(fs::exists(kWebFolder));
}

TEST_F(ArtifactCheckTest, UnreadableUpdatedManifestIsLoggedAndTheCheckRunsWithoutIt) {
  InstallEverything();
  // A file that exists but does not parse, so the first mode runs after one error line.
  WriteFileOrDie(kUpdatedManifest, "{not json");
  ASSERT_TRUE(checkAndExtractArtifacts().ok());
  Lines errors = Since("ERROR");
  // One parse line, then one match line for each of the three artifacts.
  ASSERT_EQ(4u, errors.size());
  EXPECT_TRUE(errors[0].starts_with("Error While Parsing UPDATED JSON File:  ")) << errors[0];
  // The line carries the parser's message after the prefix.
  EXPECT_GT(errors[0].size(), std::string("Error While Parsing UPDATED JSON File:  ").size());
  EXPECT_EQ((Lines(3, "artifactsCheckingWithoutUpdatedJSON Hash Matched ")),
            Lines(errors.begin() + 1, errors.end()));
  ExpectOneLauncherRunning();
}

TEST_F(ArtifactCheckTest, ArtifactManifestProblems) {
  // An empty list parses: no entry is examined, the launch still runs and finds no launcher entry.
  // The two failing rows stop before the launch.
  struct Case {
    const char* name;
    const char* manifest;
    bool fails;
  } cases[] = {
      {"not JSON", "[{\"softwareId\":", true},
      {"top level an object", "{}", true},
      {"empty list", "[]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileOrDie(kArtifactManifest, c.manifest);
    Mark();
    Error err = checkAndExtractArtifacts();
    EXPECT_EQ(c.fails, !err.ok());
    if (c.fails) {
      EXPECT_EQ(Lines{"Error While Parsing File:  " + err.message()}, Since("ERROR"));
      EXPECT_EQ(0u, CountSince("DEBUG", "LaunchZEL() started "));
    } else {
      // No entry examined; the launch finds no launcher entry.
      EXPECT_EQ(Lines{}, Since("ERROR"));
      EXPECT_EQ((Lines{"LaunchZEL() started ", "LaunchZEL() ended "}),
                SinceAmong({"LaunchZEL() started ", "Launching ZEL", "LaunchZEL() ended "}));
    }
    // Neither a failing manifest nor an empty list creates the installation folders or a running
    // launcher copy.
    EXPECT_FALSE(fs::exists("metabase"));
    EXPECT_FALSE(fs::exists(kRunningCopy));
  }
}

// A listener that accepts connections, sends `first_bytes` on each and then
// holds them open without another byte until it goes away.
class HoldingServer {
 public:
  // Listens on loopback at the given port. The accept loop polls in 50 ms steps, so the
  // destructor's stop flag is seen promptly.
  HoldingServer(int port, std::string first_bytes) : first_bytes_(std::move(first_bytes)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    // SO_REUSEADDR lets the port be bound again while connections from earlier use are still in
    // TIME_WAIT.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd_, 8) != 0) {
      throw std::runtime_error("HoldingServer: cannot listen");
    }
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int client = accept(fd_, nullptr, nullptr);
        if (client < 0) continue;
        // The prefix goes out in one write and the request is never read; (void)! discards the
        // result without a warn_unused_result warning.
        if (!first_bytes_.empty()) (void)!write(client, first_bytes_.data(), first_bytes_.size());
        // Clients stay open rather than being closed, so the peer sees a stalled connection
        // instead of an end.
        clients_.push_back(client);
      }
    });
  }
  ~HoldingServer() {
    stop_ = true;
    // The thread is joined before clients_ is read, since only that thread appends to it.
    thread_.join();
    for (int client : clients_) close(client);
    close(fd_);
  }

 private:
  std::string first_bytes_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<int> clients_;
};

TEST_F(ArtifactCheckTest, ProbeTrustsAnyAnswerAndGivesUpWithinItsLimits) {
  enum Peer { kNobody, kNotFound, kServerError, kSilent, kEndlessBody };
  struct Case {
    const char* name;
    Peer peer;
    bool launcher_entry;
    bool expected;
  } cases[] = {
      {"404", kNotFound, true, true},
      {"500", kServerError, true, true},
      {"answer whose body never ends", kEndlessBody, true, true},
      {"nobody listening", kNobody, true, false},
      {"accepts and never answers", kSilent, true, false},
      {"no launcher entry", kNotFound, false, false},
  };
  // 1 s to connect, 1 s of silence and 4 s in all, far below the defaults.
  const ProbeLimits limits{1000ms, 1s, 4000ms};
  int port = 18400;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case takes the next port, so a listener from an earlier case cannot answer.
    ++port;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/o/checkstatus";
    // The second launcher entry points at a port nobody listens on, so a true result shows the
    // first entry was probed.
    const std::string dead = "http://127.0.0.1:" + std::to_string(port + 100) + "/o/checkstatus";
    testing_support::FakeServer fake;
    std::unique_ptr<HoldingServer> holding;
    if (c.peer == kServerError) {
      fake.server().Get("/o/checkstatus",
                        [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    }
    if (c.peer == kNotFound || c.peer == kServerError) {
      // The fake server answers 404 on a path without a handler; the 500 case adds its handler
      // before starting.
      ASSERT_TRUE(fake.Start(port));
    }
    if (c.peer == kSilent) holding = std::make_unique<HoldingServer>(port, "");
    if (c.peer == kEndlessBody) {
      // The headers promise 100000000 bytes but only "running" follows, so a probe that read the
      // body would stall.
      holding = std::make_unique<HoldingServer>(
          port, "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\nrunning");
    }
    // The updater's entry with "NA" comes first and must not be probed.
    json entries = json::array({{{"softwareId", "TARN-Updater"}, {"statusCheckingUrl", "NA"}}});
    // The web client's entry carries the same address: only "TARN-ZEL" counts.
    entries.push_back({{"softwareId", "ZEL-Client"}, {"statusCheckingUrl", url}});
    if (c.launcher_entry) {
      entries.push_back({{"softwareId", "TARN-ZEL"}, {"statusCheckingUrl", url}});
      entries.push_back({{"softwareId", "TARN-ZEL"}, {"statusCheckingUrl", dead}});
    }
    WriteManifest(kArtifactManifest, entries);
    Mark();

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.expected, checkZELStatus(limits));
    // Far past the given limits, below the defaults (30 s of silence): a
    // probe that kept to the defaults would still fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    Lines debug = Since("DEBUG");
    ASSERT_GE(debug.size(), 3u);
    // The line before the last is the id--address line, just "--" when there is no launcher entry.
    EXPECT_EQ(c.launcher_entry ? "TARN-ZEL--" + url : "--", debug[debug.size() - 2]);
    EXPECT_EQ(
        c.expected ? "checkZELStatus() Ended With True " : "checkZELStatus() Ended With False ",
        debug.back());
  }
}

TEST_F(ArtifactCheckTest, ProbeFindsTheLauncherThatTheCheckStarted) {
  // Nothing listens before the check, so the probe is false.
  EXPECT_FALSE(checkZELStatus());
  ASSERT_TRUE(checkAndExtractArtifacts().ok());
  // Waits until the started launcher listens, so the second probe does not race its start-up.
  ASSERT_TRUE(testing_support::WaitForPort(4337, 10s));
  EXPECT_TRUE(checkZELStatus());
}

TEST_F(ArtifactCheckTest, TwoRunsStartedAtOnceRunOneAfterTheOther) {
  Error first;
  Error second;
  // Both threads start at once; the artifact lock makes one run wait until the other has launched.
  std::thread a([&] { first = checkAndExtractArtifacts(); });
  std::thread b([&] { second = checkAndExtractArtifacts(); });
  a.join();
  b.join();
  EXPECT_TRUE(first.ok());
  EXPECT_TRUE(second.ok());
  // The second run waited for the first and then made a complete run of its
  // own over the installed copies.
  EXPECT_EQ((Lines{"checkAndExtractArtifacts() started ", "No Files in downloads..extracting ",
                   "checkAndExtractArtifacts() Ended ", "checkAndExtractArtifacts() started ",
                   "artifactsCheckingWithoutUpdatedJSON Hash Matched ",
                   "artifactsCheckingWithoutUpdatedJSON Hash Matched ",
                   "artifactsCheckingWithoutUpdatedJSON Hash Matched ",
                   "checkAndExtractArtifacts() Ended "}),
            SinceAmong({"checkAndExtractArtifacts() started ", "No Files in downloads..extracting ",
                        "artifactsCheckingWithoutUpdatedJSON Hash Matched ",
                        "checkAndExtractArtifacts() Ended "}));
  // The second run over finished copies leaves the installation just as the first made it, with
  // one launcher.
  ExpectEverythingInstalled();
  ExpectOneLauncherRunning();
}

TEST_F(ArtifactCheckTest, ARunWaitsWhileAnotherHoldsTheArtifactFiles) {
  struct Case {
    const char* name;
    std::function<void()> run;
    std::string first_line;
    std::string last_line;  // at debug level, "" when the run ends at its error line
  } cases[] = {
      {"the check", [] { checkAndExtractArtifacts(); }, "checkAndExtractArtifacts() started ",
       "checkAndExtractArtifacts() Ended "},
      {"the launch", [] { LaunchZEL(); }, "LaunchZEL() started ", "LaunchZEL() ended "},
      {"the clean-up", [] { deleteOldArtifacts(); }, "Deleting Old Contents", ""},
  };
  InstallEverything();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> before = StampsOf("metabase");
    Mark();
    // The test thread holds the artifact lock while the other thread starts the operation under
    // test.
    std::unique_lock held(ArtifactFilesLock());
    std::thread other(c.run);
    // 300 ms lets the operation reach the lock; no line and no change by then means it is waiting
    // there.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Lines{}, Since("DEBUG"));
    EXPECT_EQ(Lines{}, Since("ERROR"));
    EXPECT_EQ(before, StampsOf("metabase"));
    // Releasing the lock lets the operation run to its end.
    held.unlock();
    other.join();
    Lines all = Since("DEBUG");
    Lines errors = Since("ERROR");
    all.insert(all.end(), errors.begin(), errors.end());
    EXPECT_NE(all.end(), std::find(all.begin(), all.end(), c.first_line));
    if (!c.last_line.empty()) {
      // The operation's final debug line shows it finished after the wait. The clean-up's last
      // line is at error level, so only its first line is checked.
      EXPECT_EQ(c.last_line, Since("DEBUG").back());
    }
    StopLaunchers();
  }
  // The clean-up ran whole.
  EXPECT_FALSE(fs::exists(kInstalledLauncher));
  // The clean-up removed the shipped settings copy as well as the installed launcher.
  EXPECT_FALSE(fs::exists(std::string(kDownloadsFolder) + "/sync_client.json"));
}

TEST_F(ArtifactCheckTest, ProbeTakesTheLauncherAtItsHeadersWithoutWaitingForItsBody) {
  // Headers that promise a body, then silence: the launcher runs.
  const int port = 18390;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/o/checkstatus";
  // Headers that promise 100 bytes, none of which follow.
  HoldingServer launcher(port, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
  WriteManifest(kArtifactManifest,
                json::array({{{"softwareId", "TARN-ZEL"}, {"statusCheckingUrl", url}}}));
  // The body never comes while the probe runs; a probe that waited for it
  // would run into its silence limit, long past the bound here.
  const ProbeLimits limits{10000ms, 120s, 120000ms};
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(checkZELStatus(limits));
  // Finishing far inside the limits shows the probe returned at the headers instead of waiting for
  // the body.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "the probe waited for a body";
}

}  // namespace
}  // namespace updater::selfupdate
