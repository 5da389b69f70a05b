/*
 * Drives the artifact installation steps against a test folder and checks what they leave on disk,
 * in the captured log and among running processes. Each test builds a manifest, usually the box
 * manifest, and runs one or more steps: the fetch into downloads, the copy into the framework
 * folder, the launch, the clean-up or the start-up recovery. It then compares file bytes, folder
 * trees and log lines. Every step writes into the same shared paths, so looped tests reset the
 * metabase folder and the log between cases and kill any started launcher before the next case.
 */
#include "updater/selfupdate/artifact_installation.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "tests/artifact_folders.h"
#include "tests/log_lines.h"
#include "tests/processes.h"
#include "tests/test_support.h"
#include "tests/zip_bytes.h"
#include "updater/selfupdate/artifact_check.h"
#include "updater/tarn_updater.h"
#include "updater/utilities/box_server.h"
#include "updater/utilities/checksum.h"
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

// The three artifacts the box manifest yields; tests check each of them by these names in both the
// downloads and the framework folder.
const char* const kArtifacts[] = {"ZELLauncher.exe", "ZEL.zip", "sync_client.json"};

// Path of an artifact's shipped copy: Shipped("ZEL.zip") gives kDownloadsFolder followed by
// "/ZEL.zip".
std::string Shipped(const std::string& name) { return std::string(kDownloadsFolder) + "/" + name; }
// Path of an artifact's installed copy in the framework folder, built the same way as Shipped.
std::string Installed(const std::string& name) {
  return std::string(kFrameworkFolder) + "/" + name;
}

// Writes the JSON to ./entries.json and reads it back with the production parser, so tests get the
// same entry objects the code under test would get from a manifest file.
std::vector<SoftwareDetails> Entries(const json& manifest) {
  WriteManifest("./entries.json", manifest);
  return utilities::ParseJSONFile("./entries.json").entries;
}

// Adds a one-call full install to the artifact-folder fixture, whose log capture log_ and
// temporary folder dir_ the tests below read.
class ArtifactInstallationTest : public testing_support::ArtifactFolderTest {
 protected:

  // Every artifact fetched and copied, the web folder filled; no launcher.
  void InstallAll() {
    // The fetch must run before the copy, because the copy reads the shipped copies that the fetch
    // writes.
    std::vector<SoftwareDetails> entries = Entries(BoxManifest());
    ExtractArtifactsToDownloads(entries);
    CopyArtifactsFromDownloadsToFramework(entries);
  }

};

// A stale shipped archive is overwritten with the box payload, absent shipped copies are fetched
// with no error line, and the fetch never creates the framework folder.
TEST_F(ArtifactInstallationTest, FetchReplacesEveryShippedCopyAndSkipsTheUpdater) {
  ASSERT_TRUE(fs::create_directories(kDownloadsFolder));
  // A non-empty older copy, so a fetch that left the file alone would fail the payload comparison
  // below.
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
  // The fetch only fills the downloads folder; the framework folder is created by the copy step.
  EXPECT_FALSE(fs::exists(kFrameworkFolder));
}

// The target's extension decides whether the web folder is refilled from the copied archive, and
// the test is case-sensitive: .ZIP and .Zip leave kept.txt alone. When the shipped copy is
// missing, the older target stays and is still unpacked, so the web folder ends with the older
// tree.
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
    // Each case starts from an empty metabase and a fresh log so that files and lines from the
    // previous case do not count toward this one.
    log_.Reset();
    fs::remove_all("metabase");
    fs::create_directories(kDownloadsFolder);
    fs::create_directories(kFrameworkFolder);
    // The shipped copy is always named client.zip; only the target's name varies by case.
    if (c.shipped_present) WriteFileOrDie(Shipped("client.zip"), fresh);
    // The target already holds the older archive, which is what remains when the copy fails.
    WriteFileOrDie(c.target, older);
    // A marker file that survives only when the web folder is not refilled.
    WriteFileOrDie(std::string(kWebFolder) + "/kept.txt", "before");
    // The updater's own entry is listed with a newFilePath to show that the copy skips it:
    // updater.zip must not appear afterwards.
    json manifest = json::array({{{"softwareId", "TARN-Updater"}, {"newFilePath", "./updater.zip"}},
                                 {{"softwareId", "Web"},
                                  {"downloadFilePath", Shipped("client.zip")},
                                  {"newFilePath", c.target}}});
    CopyArtifactsFromDownloadsToFramework(Entries(manifest));

    // The target holds the fresh bytes when the copy ran, else the older bytes left in place.
    EXPECT_TRUE(ReadFileOrEmpty(c.target) == (c.shipped_present ? fresh : older));
    std::map<std::string, std::string> web = TreeOf(kWebFolder);
    if (c.web_from.empty()) {
      EXPECT_EQ((std::map<std::string, std::string>{{"kept.txt", "before"}}), web);
    } else {
      // The expected tree is obtained by writing the archive to disk and listing it with the same
      // helper that lists installed archives.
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

// The launch reinstalls at most once when an installed copy is missing. Whether the launcher
// starts depends on whether its entry is present and on where it stands in the manifest relative
// to the missing copy, as the case table sets out.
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
    // A full install first, so each case removes at most one file from a complete set.
    InstallAll();
    json carried = BoxManifest();
    json manifest = json::array();
    // Picks entries of the box manifest by index, dropping or reordering them, to build the
    // manifest the launch reads.
    for (int i : c.order) manifest.push_back(carried[i]);
    WriteManifest(kArtifactManifest, manifest);
    if (c.missing) fs::remove(Installed(c.missing));
    // A stray file in the web folder; it is gone afterwards only when the launch reinstalled and
    // refilled the folder.
    WriteFileOrDie(std::string(kWebFolder) + "/left-over.txt", "old");
    log_.Reset();

    LaunchZEL();
    Lines debug = log_.At("DEBUG");
    // Counts debug lines beginning with a prefix, because several lines carry more text after the
    // function name.
    auto count = [&](const std::string& prefix) {
      return std::count_if(debug.begin(), debug.end(),
                           [&](const std::string& v) { return v.starts_with(prefix); });
    };
    EXPECT_EQ(c.installs ? 1 : 0, count("Extracting Artifacts"));
    EXPECT_EQ(c.installs ? 1 : 0, count("ExtractArtifactsToDownloads() started "));
    EXPECT_EQ(c.installs ? 1 : 0, count("CopyArtifactsFromDownloadsToFramework() started "));
    // In every case each installed copy ends equal to the box payload: either it was never removed
    // or the reinstall restored it.
    for (const char* name : kArtifacts)
      EXPECT_TRUE(ReadFileOrEmpty(Installed(name)) == BoxPayload(name));
    if (c.installs) {
      EXPECT_FALSE(fs::exists(std::string(kWebFolder) + "/left-over.txt"));
    }
    EXPECT_EQ(c.starts ? 1 : 0, count("Launching ZEL"));
    EXPECT_EQ(c.starts ? 1 : 0,
              count("ExecuteZEL() started : ./metabase/ro/framework/ZELLauncher.exe"));
    // The launch logs its end last, even when it started nothing.
    EXPECT_EQ("LaunchZEL() ended ", debug.back());
    // The launcher runs as a separate process under the running-copy name. Waiting up to ten
    // seconds allows for its start, and killing it keeps it out of the next case's count.
    std::vector<int> pids = testing_support::ProcessesRunning(kRunningCopy);
    if (c.starts) pids = testing_support::WaitForProcessesRunning(kRunningCopy, 10s);
    EXPECT_EQ(c.starts ? 1u : 0u, pids.size());
    for (int pid : pids) EXPECT_TRUE(testing_support::KillAndWaitUntilGone(pid, 5s));
  }
}

// A manifest that does not parse makes the launch log only its start, the parse and its end; it
// creates no metabase folder and leaves no running copy.
TEST_F(ArtifactInstallationTest, LaunchWithUnreadableManifestDoesNothing) {
  WriteFileOrDie(kArtifactManifest, "not a manifest");
  LaunchZEL();
  // The parse failure itself adds no error line; these three debug lines are all there is.
  EXPECT_EQ((Lines{"LaunchZEL() started ", "JSON Parsing Started:   ./windows-amd64.json",
                   "LaunchZEL() ended "}),
            log_.At("DEBUG"));
  EXPECT_EQ(Lines{}, log_.At("ERROR"));
  EXPECT_FALSE(fs::exists("metabase"));
  EXPECT_FALSE(fs::exists(kRunningCopy));
}

// The installed archive's checksum as decimal text, the form in which the web-folder record is
// compared.
std::string ChecksumText(const std::string& path) {
  return std::to_string(utilities::XXHashChecksum(path));
}

// A completed unpack writes a record holding the archive's checksum; an unpack that fails leaves
// no record at all.
TEST_F(ArtifactInstallationTest, TheWebFolderIsRecordedOnlyOnceItsUnpackCompleted) {
  InstallAll();
  EXPECT_EQ(ArchiveTree(Installed("ZEL.zip")), TreeOf(kWebFolder));
  EXPECT_EQ(ChecksumText(Installed("ZEL.zip")), ReadFileOrEmpty(kWebFolderRecord));

  // An archive that cannot be unpacked: the folder is emptied, and no record
  // claims that it holds anything whole.
  WriteFileOrDie("broken.zip", "not an archive");
  RefillWebFolder("broken.zip");
  EXPECT_FALSE(fs::exists(kWebFolderRecord));
}

// The launch refills the web folder unless the record holds the installed archive's checksum. A
// folder cut short is repaired when the record is missing or names another archive, and is left
// one file short when the record matches.
TEST_F(ArtifactInstallationTest, LaunchRefillsAWebFolderThatNoRecordShowsWhole) {
  struct Case {
    const char* name;
    const char* record;  // nullptr: no record; "": the installed archive's checksum
    bool refills;
  } cases[] = {
      {"no record: the unpack was stopped part-way", nullptr, true},
      {"the record of another archive", "12345", true},
      {"the record of the installed archive", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("metabase");
    InstallAll();
    WriteManifest(kArtifactManifest, BoxManifest());
    const auto whole = TreeOf(kWebFolder);
    ASSERT_FALSE(whole.empty());
    // The web folder as a stop part-way through its unpacking left it.
    fs::remove(std::string(kWebFolder) + "/" + whole.rbegin()->first);
    // The record is removed first so that each case controls it fully, including the case with
    // none.
    fs::remove(kWebFolderRecord);
    if (c.record) {
      // An empty record string stands for the installed archive's real checksum, computed here.
      WriteFileOrDie(kWebFolderRecord,
                     *c.record ? c.record : ChecksumText(Installed("ZEL.zip")));
    }
    LaunchZEL();
    // When the record matches, the folder is still one file short, so it differs from the whole
    // tree.
    EXPECT_EQ(c.refills, TreeOf(kWebFolder) == whole);
    if (c.refills) {
      EXPECT_EQ(ChecksumText(Installed("ZEL.zip")), ReadFileOrEmpty(kWebFolderRecord));
    }
    // Each launch starts the launcher; it is killed before the next case.
    for (int pid : testing_support::WaitForProcessesRunning(kRunningCopy, 10s)) {
      EXPECT_TRUE(testing_support::KillAndWaitUntilGone(pid, 5s));
    }
  }
}

// OweCleanUp writes the clean-up record; FinishInterruptedWork then runs the clean-up, which
// removes both installed and shipped copies. With or without a record owed, no record remains
// afterwards.
TEST_F(ArtifactInstallationTest, AStartFinishesTheCleanUpThatARecordSaysIsOwed) {
  for (bool owed : {true, false}) {
    SCOPED_TRACE(owed ? "owed" : "not owed");
    fs::remove_all("metabase");
    InstallAll();
    WriteManifest(kArtifactManifest, BoxManifest());
    if (owed) OweCleanUp();
    EXPECT_EQ(owed, fs::exists(kCleanUpRecord));
    log_.Reset();

    FinishInterruptedWork();
    // The clean-up's start line is logged at error level, so it appears here only when the
    // clean-up ran.
    EXPECT_EQ(owed ? Lines{"Deleting Old Contents"} : Lines{}, log_.At("ERROR"));
    for (const char* name : kArtifacts) {
      EXPECT_EQ(!owed, fs::exists(Installed(name))) << name;
      EXPECT_EQ(!owed, fs::exists(Shipped(name))) << name;
    }
    EXPECT_FALSE(fs::exists(kCleanUpRecord));
  }
}

// From the cases: a leading dot, a name, a dot, six letters or digits and ".tmp" are removed, as
// is the manifest's own ".tmp". Five characters, a missing leading dot or a one-character part
// between dots keep the file.
TEST_F(ArtifactInstallationTest, AStartRemovesTheStagedFilesThatKilledCopiesLeft) {
  InstallAll();
  const Lines staged = {"./.windows-amd64.json.Q1w2E3.tmp", "./windows-amd64.json.tmp",
                        "./.rsvrsoasvmnnhg.pass.a1B2c3.tmp", Shipped(".ZEL.zip.AbC123.tmp"),
                        Installed(".sync_client.json.x1y2z3.tmp")};
  const Lines others = {"./.hidden", "./.a.b.tmp", Installed(".ZEL.zip.AbC12.tmp"),
                        Installed("ZEL.zip.AbC123.tmp")};
  for (const std::string& path : staged) WriteFileOrDie(path, "cut");
  for (const std::string& path : others) WriteFileOrDie(path, "not ours");

  FinishInterruptedWork();
  for (const std::string& path : staged) EXPECT_FALSE(fs::exists(path)) << path;
  for (const std::string& path : others) EXPECT_TRUE(fs::exists(path)) << path;
  // The installed artifacts themselves must survive the sweep.
  for (const char* name : kArtifacts) EXPECT_TRUE(fs::exists(Installed(name))) << name;
}

// The names removed in `folders`, in the order the removals happened.
class RemovalWatch {
 public:
  // Watches each folder for deletions and maps each watch descriptor back to its folder, so events
  // can be reported as full paths.
  explicit RemovalWatch(const std::vector<std::string>& folders) {
    // Non-blocking, so Removed returns once the queue is empty instead of waiting for the next
    // deletion.
    fd_ = inotify_init1(IN_NONBLOCK);
    for (const std::string& folder : folders) {
      watches_[inotify_add_watch(fd_, folder.c_str(), IN_DELETE)] = folder;
    }
  }
  ~RemovalWatch() { close(fd_); }

  // Drains every queued event in arrival order; on the non-blocking descriptor read returns -1
  // when nothing is queued, which ends the loop.
  Lines Removed() {
    Lines removed;
    // Aligned for inotify_event so the casts below read whole headers; 16 KiB takes many events
    // per read.
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (char* at = buffer; at < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(at);
        // The name is NUL-padded within len bytes, so appending it stops at its first NUL.
        removed.push_back(watches_[event->wd] + "/" + event->name);
        // Each record is the fixed header followed by len name bytes, so the next record starts
        // after both.
        at += sizeof(inotify_event) + event->len;
      }
    }
    return removed;
  }

 private:
  int fd_ = -1;
  // Watch descriptor to watched folder, filled in the constructor.
  std::map<int, std::string> watches_;
};

// For each manifest entry in order, the clean-up deletes the installed copy and then the shipped
// copy, and finally the compressed release in downloads. The web folder, the manifests, the
// framework's own .gz and .json and the running copy are kept. A second run with nothing left
// still succeeds and only logs its start line again.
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
  // The watch starts after setup, so only the clean-up's removals are recorded.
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

// A manifest cut short makes the clean-up fail before removing anything. The snapshot of metabase
// is unchanged, and the parse error's message is logged after the start line.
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

// Hostile paths in the artifact manifest: whatever the entry names outside the
// installation folder stays as it was through the check (fetch, copy, launch)
// and the clean-up after a self-update, which reads the release's manifest;
// the entry is refused with one reason and the other entries are installed.
TEST_F(ArtifactInstallationTest, ManifestPathsOutsideTheInstallationFolderAreNeverTouched) {
  // A second temporary folder with the same parent as the working folder, so that a relative path
  // through ".." can name it.
  testing_support::ScopedTempDir elsewhere;
  ASSERT_EQ(fs::path(dir_.path()).parent_path(), fs::path(elsewhere.path()).parent_path());
  // That folder's name as seen from the working folder, "../" followed by its last path part.
  const std::string sibling = "../" + fs::path(elsewhere.path()).filename().string();
  WriteFileOrDie(elsewhere.path() + "/keep-me.txt", "someone else's");
  // What the outside folder holds before each case; it must be identical after.
  const std::map<std::string, std::string> victims = TreeOf(elsewhere.path());
  using namespace std::string_literals;
  const struct {
    std::string path;
    const char* refusal;
  } cases[] = {
      {sibling + "/keep-me.txt", "climbs out with \"..\""},
      {"metabase/ro/../../../" + sibling.substr(3) + "/keep-me.txt", "climbs out with \"..\""},
      {"metabase\\..\\" + sibling + "\\keep-me.txt", "climbs out with \"..\""},
      {elsewhere.path() + "/keep-me.txt", "is absolute"},
      {"\\" + elsewhere.path().substr(1) + "/keep-me.txt", "is absolute"},
      {"C:\\Windows\\keep-me.txt", "is absolute"},
      // The system calls would see the name only up to the NUL.
      {sibling + "/keep-me.txt\0.zip"s, "holds a control byte"},
      {"..\0/metabase/ro/downloads/sync_client.json"s, "holds a control byte"},
      {"metabase/ro/downloads/sync\n_client.json", "holds a control byte"},
      {"metabase/ro/downloads/sync\x7f_client.json", "holds a control byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.path));
    fs::remove_all("metabase");
    fs::remove_all(kWebFolder);
    json manifest = BoxManifest();
    // Only the Sync-Client entry gets the bad path, in all three path fields, so the other entries
    // show that the rest still installs.
    for (json& entry : manifest) {
      if (entry["softwareId"] != "Sync-Client") continue;
      entry["downloadFilePath"] = c.path;
      entry["newFilePath"] = c.path;
      entry["oldFilePath"] = c.path;
    }
    WriteManifest(kArtifactManifest, manifest);
    log_.Reset();

    // Runs the check, confirms the manifest is still readable, then runs the clean-up, covering
    // both routes that read these paths.
    EXPECT_TRUE(checkAndExtractArtifacts().ok());
    ASSERT_TRUE(utilities::ParseJSONFile(kArtifactManifest).err.ok());
    EXPECT_TRUE(deleteOldArtifacts().ok());

    EXPECT_EQ(victims, TreeOf(elsewhere.path()));
    // No file under a name that holds a control byte, nor one cut at it.
    for (const auto& [name, bytes] : TreeOf(".")) {
      // No name in the working tree may hold a newline or DEL byte, which would show a file was
      // created from the bad path.
      EXPECT_EQ(std::string::npos, name.find_first_of("\n\x7f")) << name;
    }
    EXPECT_FALSE(fs::exists("metabase/ro/downloads/sync_client.json"));
    const std::string refused = "Artifact Path Refused:  downloadFilePath \"" + c.path + "\" " +
                                c.refusal + ": it does not lie inside the working folder";
    Lines errors = log_.At("ERROR");
    // The refusal names the downloadFilePath field, the path and the reason; because every refusal
    // line must equal it, the entry is refused with exactly that one reason.
    EXPECT_NE(errors.end(), std::find(errors.begin(), errors.end(), refused));
    for (const std::string& line : errors) {
      if (line.starts_with("Artifact Path Refused:")) {
        EXPECT_EQ(refused, line);
      }
    }
    // The rest of the manifest went its usual way: fetched, installed and,
    // by the clean-up, removed again.
    EXPECT_TRUE(log_.Count("DEBUG", "Launching ZEL") > 0);
    // The clean-up removed the installed launcher again, while the web folder keeps its unpacked
    // tree.
    EXPECT_FALSE(fs::exists(Installed("ZELLauncher.exe")));
    EXPECT_FALSE(TreeOf(kWebFolder).empty());
    // The launch started the launcher; it is stopped before the next case.
    testing_support::KillProcessesRunning(kRunningCopy);
  }
}

// The updated manifest in the framework folder is held to the same rule: its
// shipped copies are what the web folder is refilled from and the launcher is
// started from when an installed copy matches neither manifest.
TEST_F(ArtifactInstallationTest, UpdatedManifestPathsOutsideTheFolderAreNeitherUnpackedNorStarted) {
  testing_support::ScopedTempDir elsewhere;
  const std::string outside_program = elsewhere.path() + "/program";
  // A script that leaves a "ran" file behind if anything executes it.
  WriteFileOrDie(outside_program, "#!/bin/sh\ntouch " + elsewhere.path() + "/ran\n");
  fs::permissions(outside_program, fs::perms::owner_all);
  const std::string outside_archive = elsewhere.path() + "/web.zip";
  // An archive that would put planted.txt in the web folder if it were unpacked.
  WriteFileOrDie(outside_archive, testing_support::ZipBytes({UnixFile("planted.txt", "planted")}));
  InstallAll();
  // The installed launcher differs from its shipped copy and from the
  // updated manifest's checksum: the check falls back to the updated
  // manifest's shipped copies.
  WriteFileOrDie(Installed("ZELLauncher.exe"), "changed");
  json updated = BoxManifest();
  for (json& entry : updated) {
    if (entry["softwareId"] == "TARN-ZEL") {
      // A checksum that matches neither launcher copy, so the check falls back to this manifest's
      // outside path.
      entry["hashChecksum"] = "1";
      entry["downloadFilePath"] = outside_program;
    }
    if (entry["softwareId"] == "ZEL-Client") entry["downloadFilePath"] = outside_archive;
  }
  WriteManifest(kUpdatedManifest, updated);
  WriteManifest(kArtifactManifest, BoxManifest());
  log_.Reset();

  EXPECT_TRUE(checkAndExtractArtifacts().ok());
  // Gives any started process time to run before its marker file is checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(elsewhere.path() + "/ran"));
  EXPECT_FALSE(fs::exists(std::string(kWebFolder) + "/planted.txt"));
  // The running copy must not hold the outside script's bytes.
  EXPECT_NE("#!/bin/sh\ntouch " + elsewhere.path() + "/ran\n", ReadFileOrEmpty(kRunningCopy));
  Lines errors = log_.At("ERROR");
  for (const std::string& path : {outside_archive, outside_program}) {
    const std::string refused = "Artifact Path Refused:  downloadFilePath \"" + path +
                                "\" is absolute: it does not lie inside the working folder";
    EXPECT_NE(errors.end(), std::find(errors.begin(), errors.end(), refused)) << path;
  }
}

// A FIFO or a device where an artifact should be is a file that cannot be
// read: the check hashes it as empty input, copies and unpacks nothing from
// it, and ends, instead of waiting for ever with the artifact lock held.
TEST_F(ArtifactInstallationTest, FifosAndDevicesAmongTheArtifactsEndTheCheck) {
  // The installed launcher becomes a symlink to /dev/zero, and FIFOs stand where the installed
  // archive and a shipped copy were; opening a FIFO for reading blocks until a writer appears.
  InstallAll();
  fs::remove(Installed("ZELLauncher.exe"));
  fs::create_symlink("/dev/zero", Installed("ZELLauncher.exe"));
  fs::remove(Installed("ZEL.zip"));
  ASSERT_EQ(0, mkfifo(Installed("ZEL.zip").c_str(), 0644));
  fs::remove(Shipped("sync_client.json"));
  ASSERT_EQ(0, mkfifo(Shipped("sync_client.json").c_str(), 0644));
  WriteManifest(kArtifactManifest, BoxManifest());
  log_.Reset();

  // The check runs on a detached thread so that a hang fails the test after 60 seconds (600 polls
  // of 100 ms) instead of blocking it; the flag is shared so the thread may outlive this scope.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread([done] {
    checkAndExtractArtifacts();
    *done = true;
  }).detach();
  for (int i = 0; i < 600 && !*done; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(*done) << "the check did not end";

  Lines errors = log_.At("ERROR");
  // Each special file is reported as not regular, and the launcher copy to the running name fails.
  for (const std::string& line : {
           "open " + Installed("ZELLauncher.exe") + ": not a regular file",
           "open " + Installed("ZEL.zip") + ": not a regular file",
           "open " + Shipped("sync_client.json") + ": not a regular file",
           "Error While Copying--" + Installed("ZELLauncher.exe") + "--" + kRunningCopy,
       }) {
    EXPECT_NE(errors.end(), std::find(errors.begin(), errors.end(), line)) << line;
  }
  // Nothing was unpacked, because the installed archive is a FIFO.
  EXPECT_TRUE(TreeOf(kWebFolder).empty());
}

// A box name that is no valid address as it stands (a blank) reaches the
// local file server whole: a name the box lacks gets the not-found page and
// the installation goes on with the next entry.
TEST_F(ArtifactInstallationTest, ABoxNameWithABlankGetsTheNotFoundPage) {
  // The name with a blank goes to the box server unchanged; its not-found body is saved as the
  // shipped copy, and the next entry is fetched normally.
  json manifest = BoxManifest();
  for (json& entry : manifest) {
    if (entry["softwareId"] == "ZEL-Client") entry["artifactName"] = "ZEL client.zip";
  }
  ExtractArtifactsToDownloads(Entries(manifest));
  EXPECT_EQ("404 page not found\n", ReadFileOrEmpty(Shipped("ZEL.zip")));
  EXPECT_EQ(BoxPayload("sync_client.json"), ReadFileOrEmpty(Shipped("sync_client.json")));
}

}  // namespace
}  // namespace updater::selfupdate
