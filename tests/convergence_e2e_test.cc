// Kill tables of the real program (tests/kill_table.h): for every
// file-changing step of a road, a kill on entering it, then plain starts,
// must leave the installation as an undisturbed run leaves it.
//
// The first start and the self-update are tried at every step, their tables
// split in shards (one test each, so that each ends within a test's time and
// shards run side by side). Each shard records the table again; the tables
// of two undisturbed runs are the same (a step is told by its call, path and
// occurrence), so the shards together try every step. The other
// roads are tried at a sample of their steps, drawn afresh on each run (the
// seed is printed; KILL_TABLE_SEED=N draws the same again). KILL_TABLE_FULL=1
// tries every step of every road (scripts/kill-tables), KILL_TABLE_SAMPLE=N
// sets the sample's size.
//
// Power cuts: the installation folder on an ext4 disk of its own, shut down
// without a journal flush right after an event (the launcher answers, a step
// of the unpack, "Update Successful "), mounted again; the next starts must
// reach the undisturbed run's state. They need root and a loop device and are
// skipped, saying why, where the machine has neither.
//
// Heavy: each step or cut starts the program two or three times, one at a time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/file.h"
#include "platform/xxhash64.h"
#include "tests/artifact_folders.h"
#include "tests/file_system_limits.h"
#include "tests/fake_update_server.h"
#include "tests/kill_table.h"
#include "tests/processes.h"
#include "tests/test_support.h"
#include "tests/zip_bytes.h"
#include "updater/utilities/box_server.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

constexpr char kSomeDigest[] = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";

std::string Decimal(const std::string& bytes) { return std::to_string(platform::Xxh64(bytes)); }

// An installation after one undisturbed first start, made once per process.
const Installation& FirstStarted() {
  static Installation* installation = [] {
    auto* made = new Installation();
    if (!RunUntilDone(*made, Road{})) ADD_FAILURE() << "first start:\n" << made->ReadLog();
    return made;
  }();
  return *installation;
}

// Makes `to` hold what `from` holds, its program and log aside.
void CopyInstallation(const Installation& from, const Installation& to) {
  for (const auto& entry : fs::directory_iterator(from.path())) {
    const std::string name = entry.path().filename().string();
    if (name == "zel-server" || name == "logs") continue;
    fs::copy(entry.path(), to.Path(name),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }
}

// The steps of one shard of a table tried in full: a table split in shards
// runs as several tests, each within the time one test may take, and side by
// side where the machine has the cores (each test has a network of its own).
std::function<std::vector<size_t>(size_t)> Shard(int shard, int shards) {
  return [shard, shards](size_t count) {
    std::vector<size_t> chosen;
    for (size_t i = static_cast<size_t>(shard); i < count; i += static_cast<size_t>(shards)) {
      chosen.push_back(i);
    }
    return chosen;
  };
}

constexpr int kFirstStartShards = 4;
constexpr int kUpdateShards = 12;

// The sample for the roads tried in part, with its seed printed.
std::function<std::vector<size_t>(size_t)> Sample(const std::string& road) {
  if (getenv("KILL_TABLE_FULL") != nullptr) return nullptr;
  static const unsigned seed = [] {
    const char* given = getenv("KILL_TABLE_SEED");
    return given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10))
                            : static_cast<unsigned>(std::random_device()());
  }();
  const char* size = getenv("KILL_TABLE_SAMPLE");
  const size_t wanted = size != nullptr ? std::strtoul(size, nullptr, 10) : 6;
  printf("[kill table] %s: a sample of %zu steps, KILL_TABLE_SEED=%u\n", road.c_str(), wanted,
         seed);
  return [wanted](size_t count) { return SampleOf(count, wanted, seed); };
}

void ExpectEveryStepConverged(const TableResult& table) {
  ASSERT_TRUE(table.failure.empty()) << table.failure;
  ASSERT_FALSE(table.steps.empty()) << "no file-changing step recorded";
  ASSERT_FALSE(table.outcomes.empty());
  for (const StepOutcome& outcome : table.outcomes) {
    const std::string step = "#" + std::to_string(outcome.step.number) + " " + outcome.step.call +
                             " " + outcome.step.path;
    EXPECT_TRUE(outcome.killed) << step << ": the kill never came";
    EXPECT_TRUE(outcome.converged) << step << ":\n" << outcome.differences;
  }
}

class KillTableFirstStart : public ::testing::TestWithParam<int> {};

TEST_P(KillTableFirstStart, AKillAtEveryStepOfTheFirstStartIsRepairedByTheNextStart) {
  Road road;
  road.name = "first start";
  road.prepare = [](const Installation&) {};
  ExpectEveryStepConverged(
      RunKillTable(ZEL_KILL_SHIM, road, Shard(GetParam(), kFirstStartShards)));
}

INSTANTIATE_TEST_SUITE_P(Shard, KillTableFirstStart, ::testing::Range(0, kFirstStartShards));

// 24.01.02 finds 24.02.01 published, whose release changes an artifact: the
// installed sync settings are the old release's, which the new manifest no
// longer lists, so only the clean-up after the update lets the next start
// install the new ones.
struct UpdateRoad {
  Release release = MakeRelease(ZEL_NEXT_SERVER_BINARY);
  FakeUpdateServer server;
  Road road;

  UpdateRoad() {
    server.PutInfoManifest("TARNUpdate", R"({"Version":"24.02.01","Sha256":")" +
                                             release.sha256_base64 + R"("})");
    nlohmann::json manifest = BoxManifest();
    manifest[0]["hashChecksum"] = Decimal(release.gz);
    server.PutRelease("TARNUpdate", "24.02.01", manifest.dump(), release.gz);
    road.name = "self-update";
    road.env = {{"HTTP_PROXY", server.Base()}};
    road.prepare = [](const Installation& installation) {
      CopyInstallation(FirstStarted(), installation);
      const std::string old_settings = R"({"the old release's settings":1})";
      WriteFileOrDie(installation.Path("metabase/ro/downloads/sync_client.json"), old_settings);
      WriteFileOrDie(installation.Path("metabase/ro/framework/sync_client.json"), old_settings);
      nlohmann::json old_manifest = BoxManifest();
      for (auto& entry : old_manifest) {
        if (entry["artifactName"] == "sync_client.json") {
          entry["hashChecksum"] = Decimal(old_settings);
        }
      }
      WriteManifest(installation.Path("windows-amd64.json"), old_manifest);
    };
  }
};

class KillTableUpdate : public ::testing::TestWithParam<int> {};

TEST_P(KillTableUpdate, AKillAtEveryStepOfASelfUpdateIsRepairedByTheNextStarts) {
  UpdateRoad update;
  const TableResult table =
      RunKillTable(ZEL_KILL_SHIM, update.road, Shard(GetParam(), kUpdateShards));
  ExpectEveryStepConverged(table);
  EXPECT_EQ(table.undisturbed.at("metabase/ro/framework/sync_client.json"),
            StateOf(FirstStarted().path()).at("metabase/ro/framework/sync_client.json"))
      << "the undisturbed update installs the new release's settings";
}

INSTANTIATE_TEST_SUITE_P(Shard, KillTableUpdate, ::testing::Range(0, kUpdateShards));

TEST(KillTableSampled, AShippedLauncherThatIsMissingIsFetchedAgain) {
  Road road;
  road.name = "shipped launcher missing";
  road.prepare = [](const Installation& installation) {
    CopyInstallation(FirstStarted(), installation);
    fs::remove(installation.Path("metabase/ro/downloads/ZELLauncher.exe"));
  };
  ExpectEveryStepConverged(RunKillTable(ZEL_KILL_SHIM, road, Sample(road.name)));
}

TEST(KillTableSampled, AnInstalledWebArchiveThatDiffersRefillsTheWebFolder) {
  Road road;
  road.name = "installed web archive differs";
  road.prepare = [](const Installation& installation) {
    CopyInstallation(FirstStarted(), installation);
    WriteZipOrDie(installation.Path("metabase/ro/framework/ZEL.zip"),
                  {UnixFolder("ZEL/"), UnixFolder("ZEL/lfClient/"),
                   UnixFile("ZEL/lfClient/index.html", "<p>a web client of another release</p>"),
                   UnixFile("ZEL/lfClient/app.js", "console.log('another release');")});
  };
  ExpectEveryStepConverged(RunKillTable(ZEL_KILL_SHIM, road, Sample(road.name)));
}

std::string SecureBrowserArchive(const std::string& release) {
  return ZipBytes({UnixFolder("sbUpdate/"), UnixFolder("sbUpdate/bin/"),
                   UnixFile("sbUpdate/bin/browser.txt", "secure browser " + release),
                   UnixFile("sbUpdate/notes.txt", "notes of " + release)});
}

void PublishSecureBrowser(FakeUpdateServer& server, const std::string& archive) {
  server.PutInfoManifest("TARNUpdate",
                         std::string(R"({"Version":"24.01.02","Sha256":")") + kSomeDigest + "\"}");
  server.PutSecureBrowser(
      "sbUpdate",
      nlohmann::json{{"version", "3.1"}, {"hash", Decimal(archive)}, {"localParentPath", "sb"}}
          .dump(),
      archive);
}

TEST(KillTableSampled, TheSecureBrowserIsInstalledAndRefreshed) {
  FakeUpdateServer server;
  const std::string before = SecureBrowserArchive("3.0");
  const std::string after = SecureBrowserArchive("3.1");
  // The refresh starts from an installation that holds the earlier bundle.
  Installation refreshed;
  CopyInstallation(FirstStarted(), refreshed);
  PublishSecureBrowser(server, before);
  Road earlier;
  earlier.env = {{"HTTP_PROXY", server.Base()}};
  ASSERT_TRUE(RunUntilDone(refreshed, earlier)) << refreshed.ReadLog();
  ASSERT_EQ("secure browser 3.0", ReadFileOrEmpty(refreshed.Path("sb/sbUpdate/bin/browser.txt")))
      << refreshed.ReadLog();
  PublishSecureBrowser(server, after);

  struct {
    const char* name;
    const Installation& from;
  } roads[] = {{"secure-browser first install", FirstStarted()},
               {"secure-browser refresh", refreshed}};
  for (const auto& r : roads) {
    SCOPED_TRACE(r.name);
    Road road;
    road.name = r.name;
    road.env = {{"HTTP_PROXY", server.Base()}};
    road.prepare = [&](const Installation& installation) { CopyInstallation(r.from, installation); };
    const TableResult table = RunKillTable(ZEL_KILL_SHIM, road, Sample(road.name));
    ExpectEveryStepConverged(table);
    EXPECT_TRUE(table.undisturbed.contains("sb/sbUpdate/bin/browser.txt")) << "nothing unpacked";
  }
}

// An installation folder on an ext4 disk of its own, its program copied in.
struct Ext4Installation {
  Installation installation;
  Ext4Disk disk{installation.path(), size_t{768} << 20};
  Ext4Installation() {
    if (!disk.ok()) return;
    fs::copy_file(ServerBinary(), installation.program());
    fs::permissions(installation.program(), fs::perms::owner_all | fs::perms::group_read |
                                                fs::perms::group_exec);
    Settle();
  }
  // Puts what the test itself wrote on the disk, so that a cut takes only
  // what the program wrote.
  void Settle() const { EXPECT_TRUE(platform::FlushFileSystem(installation.path()).ok()); }
};

// After the cut: no process holds the disk, it is mounted again, and plain
// starts reach `want`.
void ExpectTheNextStartsRepair(Ext4Installation& cut, const Road& road, const FolderState& want) {
  KillProcessesRunning(cut.installation.Path(updater::utilities::kRunningCopy));
  ASSERT_TRUE(cut.disk.Remount()) << cut.disk.reason();
  ASSERT_TRUE(RunUntilDone(cut.installation, road)) << cut.installation.ReadLog();
  EXPECT_EQ("", Differences(want, StateOf(cut.installation.path())))
      << cut.installation.ReadLog();
}

TEST(PowerCut, ACutRightAfterTheFirstStartsLauncherAnswersIsRepairedByTheNextStart) {
  const FolderState want = StateOf(FirstStarted().path());
  Ext4Installation cut;
  if (!cut.disk.ok()) GTEST_SKIP() << "no ext4 disk of our own: " << cut.disk.reason();
  {
    std::unique_ptr<BackgroundProgram> program = StartProgram(cut.installation, {"safemode"});
    ASSERT_TRUE(WaitForPort(4337, std::chrono::seconds(120)))
        << cut.installation.ReadLog() << program->error_output();
    ASSERT_TRUE(cut.disk.CutPower());
    program->Stop();
  }
  ExpectTheNextStartsRepair(cut, Road{}, want);
}

TEST(PowerCut, ACutDuringTheUnpackIsRepairedByTheNextStart) {
  const FolderState want = StateOf(FirstStarted().path());
  Ext4Installation cut;
  if (!cut.disk.ok()) GTEST_SKIP() << "no ext4 disk of our own: " << cut.disk.reason();
  {
    // The eighth file-changing step in the web folder, about half-way.
    std::unique_ptr<BackgroundProgram> program = StartProgram(
        cut.installation, {"safemode"},
        {{"LD_PRELOAD", ZEL_KILL_SHIM},
         {"KILL_TABLE_ROOT", fs::canonical(cut.installation.path()).string()},
         {"KILL_TABLE_AT_PREFIX", "metabase/ro/web/"},
         {"KILL_TABLE_AT", "8"},
         {"KILL_TABLE_CUT", "1"},
         {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}});
    ASSERT_TRUE(program->WaitForExit(std::chrono::seconds(120))) << cut.installation.ReadLog();
    EXPECT_EQ(-1, program->exit_status()) << "killed at the cut";
  }
  ExpectTheNextStartsRepair(cut, Road{}, want);
}

TEST(PowerCut, ACutRightAfterUpdateSuccessfulIsRepairedByTheNextStarts) {
  UpdateRoad update;
  FolderState want;
  {
    Installation undisturbed;
    update.road.prepare(undisturbed);
    ASSERT_TRUE(RunUntilDone(undisturbed, update.road)) << undisturbed.ReadLog();
    want = StateOf(undisturbed.path());
  }
  Ext4Installation cut;
  if (!cut.disk.ok()) GTEST_SKIP() << "no ext4 disk of our own: " << cut.disk.reason();
  update.road.prepare(cut.installation);
  cut.Settle();
  {
    std::unique_ptr<BackgroundProgram> program =
        StartProgram(cut.installation, update.road.args, update.road.env);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (cut.installation.ReadLog().find("Update Successful ") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << cut.installation.ReadLog();
      ASSERT_TRUE(program->running()) << cut.installation.ReadLog();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(cut.disk.CutPower());
    program->Stop();
  }
  ExpectTheNextStartsRepair(cut, update.road, want);
}

// Every line of the log is one whole JSON object.
void ExpectWholeLogLines(const std::string& log) {
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(nlohmann::json::accept(line)) << "a cut line: " << line;
  }
  EXPECT_TRUE(log.empty() || log.back() == '\n') << "a cut last line";
}

// A small disk that fills up at one place of the first start; once it is
// given room, the next start reaches the undisturbed first start's state.
TEST(FullDisk, AStartThatFoundTheDiskFullIsRepairedByTheNextStartOnceThereIsRoom) {
  const FolderState want = StateOf(FirstStarted().path());
  size_t web = 0;
  for (const auto& [name, bytes] : ArchiveTree(std::string(ZEL_BOX_PAYLOAD_DIR) + "/ZEL.zip")) {
    if (bytes != "<dir>") web += DiskBytesOf(bytes.size());
  }
  struct Case {
    const char* name;
    const char* folder;  // the small disk's place; "" for the whole installation
    size_t room;         // beyond the program, where it lies on the small disk
    const char* cut;     // a file that the full disk kept from being written
  } cases[] = {
      // One page, which the next-check file takes: a start that cannot
      // write that file checks nothing at all.
      {"the working manifest", "", 4096, "windows-amd64.json"},
      {"the shipped copies", "metabase/ro/downloads", BoxPayload("ZELLauncher.exe").size() / 2,
       "metabase/ro/downloads/ZELLauncher.exe"},
      {"the unpack", "metabase/ro/web", web / 2, "metabase/ro/.zel-web-unpacked"},
      {"the log", "logs", 2 * 4096, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation installation;
    const bool whole = std::string(c.folder).empty();
    const std::string folder = whole ? installation.path() : installation.Path(c.folder);
    const size_t program = whole ? DiskBytesOf(fs::file_size(ServerBinary())) : 0;
    SmallDisk disk(folder, program + c.room);
    if (!disk.ok()) {
      GTEST_SKIP() << disk.reason();
    }
    // The log on a disk of its own where the whole installation is small.
    std::unique_ptr<SmallDisk> log_disk;
    if (whole) {
      log_disk = std::make_unique<SmallDisk>(installation.Path("logs"), size_t{64} << 20);
      fs::copy_file(ServerBinary(), installation.program());
      fs::permissions(installation.program(), fs::perms::owner_all | fs::perms::group_read |
                                                  fs::perms::group_exec);
    }
    {
      std::unique_ptr<BackgroundProgram> program = StartProgram(installation, {"safemode"});
      // The start either ends (a fetch that cannot be stored ends it) or
      // starts the launcher (the log may have no room to say so).
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (program->running() && !WaitForPort(4337, std::chrono::milliseconds(200))) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << installation.ReadLog() << program->error_output() << program->terminal_output();
      }
      program->Stop();
      KillProcessesRunning(installation.Path(updater::utilities::kRunningCopy));
    }
    if (c.cut) {
      EXPECT_FALSE(fs::exists(installation.Path(c.cut))) << installation.ReadLog();
    }
    ExpectWholeLogLines(installation.ReadLog());

    ASSERT_TRUE(disk.Resize(size_t{512} << 20));
    ASSERT_TRUE(RunUntilDone(installation, Road{})) << installation.ReadLog();
    EXPECT_EQ("", Differences(want, StateOf(installation.path()))) << installation.ReadLog();
    ExpectWholeLogLines(installation.ReadLog());
  }
}

}  // namespace
