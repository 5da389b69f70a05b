/*
 * Checks the release download against a fake update server that publishes release 24.02.01, with
 * the working folder entered and the executable's folder in a separate temporary folder. The
 * fixture swaps the artifact check for a recorder that notes what the downloads copy held and how
 * many executable requests the server had seen when the check ran. That shows whether the check
 * came before the download and before the old copy was removed. Tests judge the returned image or
 * error, the files left behind, the recorded requests and the release download's own log lines.
 * Cases that end the process with status 1 run fetchBin in the separate "release_fetch" program
 * instead.
 */
#include "updater/selfupdate/release_download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/xxhash64.h"
#include "tests/fake_update_server.h"
#include "tests/file_system_limits.h"
#include "tests/log_lines.h"
#include "tests/test_support.h"
#include "updater/selfupdate/artifact_check.h"
#include "updater/selfupdate/artifact_installation.h"

namespace updater::selfupdate {
namespace {

using testing_support::Answer;
using testing_support::FakeUpdateServer;
using testing_support::ReadFileOrEmpty;
using testing_support::RecordedRequest;
using testing_support::ScopedTempDir;
using testing_support::WriteFileOrDie;

// BinURL is the server base plus "/bin/", so with CmdName "TARNUpdate" the server sees these two
// paths; kManifest is relative and lands in the working folder that SetUp enters.
constexpr char kVersion[] = "24.02.01";
constexpr char kManifestPath[] = "/bin/TARNUpdate/24.02.01/windows-amd64.json";
constexpr char kGzPath[] = "/bin/TARNUpdate/24.02.01/windows-amd64.gz";
constexpr char kManifest[] = "windows-amd64.json";

// lstat counts any entry at the path, a folder or a dangling link as well as a file, so a leftover
// ".tmp" folder also makes this true.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Compresses with the gzip tool, so the release is in the real format.
std::string Gzip(const std::string& data) {
  // -c writes to standard output and -n leaves out the name and time stamp, so the same data
  // always compresses to the same bytes and Decimal(gz_) stays fixed. A failed run is recorded
  // with EXPECT, and its possibly empty output is still returned.
  ScopedTempDir dir;
  WriteFileOrDie(dir.path() + "/plain", data);
  testing_support::RunOptions options;
  options.program = "/usr/bin/gzip";
  options.args = {"-c", "-n", dir.path() + "/plain"};
  testing_support::RunResult run = testing_support::Run(options);
  EXPECT_EQ(0, run.exit_status) << run.err;
  return run.out;
}

// The XXH64 of the bytes as decimal text, the form the manifest's "hashChecksum" carries and the
// "Calculated: " log line shows.
std::string Decimal(const std::string& bytes) { return std::to_string(platform::Xxh64(bytes)); }

// The first entry carries the checksum under test; the second has the fixed "1", so only the first
// entry can make a copy match.
std::string ManifestWithChecksum(const std::string& checksum) {
  return R"([{"softwareId":"TARN-Updater","artifactName":"windows-amd64.gz","hashChecksum":")" +
         checksum + R"("},{"softwareId":"TARN-ZEL","hashChecksum":"1"}])";
}

// A working folder (entered) with its log at debug level, an executable's
// folder elsewhere, and a fake update server that publishes release 24.02.01.
class ReleaseDownloadTest : public ::testing::Test {
 protected:
  // The folder is entered first so the relative manifest name resolves inside it. mkdir makes no
  // parents, so the four folders are created outer to inner.
  void SetUp() override {
    work_.Enter();
    testing_support::LogToFile(log_);
    for (const char* sub :
         {"/metabase", "/metabase/ro", "/metabase/ro/downloads", "/metabase/ro/framework"}) {
      ASSERT_EQ(0, mkdir((install_.path() + sub).c_str(), 0755));
    }
    u_.CmdName = "TARNUpdate";
    u_.BinURL = server_.Base() + "/bin/";
    u_.Info.Version = kVersion;
    steps_.executable_folder = install_.path();
    // Records the state at the moment of the check. Tests compare downloads_before with the count
    // taken before fetchBin, which proves that no executable request preceded the check.
    steps_.checkAndExtractArtifacts = [this] {
      checks_.push_back({Exists(downloads_copy_), ReadFileOrEmpty(downloads_copy_),
                         server_.Requests(kGzPath).size()});
    };
    // Short limits and a sleep that returns at once keep the ten download attempts quick. A 1 s
    // manifest stall ends the silent-server case long before its 120 s stall.
    steps_.download.limits.connect_timeout = std::chrono::seconds(5);
    steps_.download.limits.low_speed_time = std::chrono::seconds(2);
    steps_.download.sleep = [](std::chrono::milliseconds) {};
    steps_.manifest_limits.connect = std::chrono::seconds(5);
    steps_.manifest_limits.stall = std::chrono::seconds(1);
    // Publishes manifest_ and gz_ at kManifestPath and kGzPath; cases that change the manifest
    // publish again or set an answer per path.
    server_.PutRelease("TARNUpdate", kVersion, manifest_, gz_);
  }

  // fetchBin(u_, steps_) in a process of its own, with `faults`, as
  // kNobodyId where `as_nobody` says so (steps_'s limits are the program's).
  testing_support::RunResult FetchInProcessOfItsOwn(const std::vector<std::string>& faults,
                                                    bool as_nobody = false) const {
    // The child gets the log path, the address parts and the executable's folder as arguments,
    // then the fault flags.
    std::vector<std::string> args = {log_, u_.BinURL, u_.CmdName, u_.Info.Version,
                                     steps_.executable_folder};
    args.insert(args.end(), faults.begin(), faults.end());
    return as_nobody ? testing_support::RunAsNobody("release_fetch", args)
                     : testing_support::RunTestProgram("release_fetch", args);
  }

  // The lines that the release download itself wrote, as "LEVEL values".
  std::vector<std::string> OwnLines() const {
    // Only lines whose position starts with "release_download.cc:" are kept, so lines from the
    // download helper or the artifact check never reach the comparisons.
    std::vector<std::string> lines;
    for (const auto& line : testing_support::ReadLogLines(log_)) {
      if (line.position.starts_with("release_download.cc:")) {
        lines.push_back(line.level + " " + line.values);
      }
    }
    return lines;
  }

  // The release download's lines between "CDN Url : " and "URL: ", where the
  // handling of the two copies shows.
  std::vector<std::string> CopyLines() const {
    // The end marker is tested before pushing and the start marker after pushing, so neither
    // marker line is ever included.
    std::vector<std::string> all = OwnLines(), middle;
    bool inside = false;
    for (const std::string& line : all) {
      if (line.starts_with("DEBUG URL: ")) break;
      if (inside) middle.push_back(line);
      if (line.starts_with("DEBUG CDN Url : ")) inside = true;
    }
    return middle;
  }

  // What the recorder saw when the artifact check ran.
  struct Check {
    bool downloads_copy_present;
    std::string downloads_copy;
    size_t downloads_before;  // requests for the compressed executable so far
  };

  // Members are initialised in declaration order: log_ needs work_, gz_ needs image_ and manifest_
  // needs gz_, so this order must hold.
  ScopedTempDir work_;
  ScopedTempDir install_;
  const std::string log_ = work_.path() + "/logs/updater.log";
  const std::string downloads_copy_ = install_.path() + "/metabase/ro/downloads/windows-amd64.gz";
  const std::string framework_copy_ = install_.path() + "/metabase/ro/framework/windows-amd64.gz";
  const std::string image_ = testing_support::PatternBytes(300000);
  const std::string gz_ = Gzip(image_);
  // A second release whose compressed file has a different checksum (O in the table tests), used
  // as a copy that must not match.
  const std::string other_image_ = "an older release";
  const std::string other_gz_ = Gzip(other_image_);
  const std::string manifest_ = ManifestWithChecksum(Decimal(gz_));
  FakeUpdateServer server_;
  Updater u_;
  ReleaseSteps steps_;
  std::vector<Check> checks_;
};

TEST_F(ReleaseDownloadTest, FetchesManifestAndExecutableAndReturnsTheImage) {
  // An old manifest of "[]" shows that the release's manifest replaces it.
  WriteFileOrDie(kManifest, "[]");
  BinResult bin = fetchBin(u_, steps_);
  ASSERT_TRUE(bin.err.ok()) << bin.err.message();
  EXPECT_TRUE(bin.bytes == image_) << bin.bytes.size() << " bytes";
  // The release's manifest is now the working one, as the server sent it.
  EXPECT_EQ(manifest_, ReadFileOrEmpty(kManifest));
  // The temporary file must be gone after the rename.
  EXPECT_FALSE(Exists(std::string(kManifest) + ".tmp"));
  EXPECT_TRUE(ReadFileOrEmpty(downloads_copy_) == gz_);
  EXPECT_FALSE(Exists(framework_copy_));
  // The artifact check ran before anything was downloaded.
  ASSERT_EQ(1u, checks_.size());
  // At check time there was no downloads copy and no executable request yet.
  EXPECT_FALSE(checks_[0].downloads_copy_present);
  EXPECT_EQ(0u, checks_[0].downloads_before);

  // The manifest carries one time query and nothing else; the executable
  // only the download's cache-busting query and no token.
  std::vector<RecordedRequest> manifest_requests = server_.Requests(kManifestPath);
  ASSERT_EQ(1u, manifest_requests.size());
  // Each # stands for one digit, so the query is exactly one time value in the shown layout.
  EXPECT_TRUE(
      testing_support::MatchesLayout(manifest_requests[0].query, "time=####-##-##_##:##:##"))
      << manifest_requests[0].query;
  EXPECT_FALSE(manifest_requests[0].HasHeader("Authorization"));
  std::vector<RecordedRequest> gz_requests = server_.Requests(kGzPath);
  ASSERT_EQ(1u, gz_requests.size());
  // The executable request carries the cache-busting parameter and no time query.
  EXPECT_EQ(0u, gz_requests[0].params.count("time")) << gz_requests[0].query;
  EXPECT_EQ(1u, gz_requests[0].params.count("tarnCacheBurst")) << gz_requests[0].query;
  EXPECT_FALSE(gz_requests[0].HasHeader("Authorization"));
  // Two requests in all: one manifest and one executable.
  EXPECT_EQ(2u, server_.Requests().size());

  const std::string gz_url = server_.Url(kGzPath);
  // "ERROR Downloading JSON" appears even in this successful run, and "New Path" is built from the
  // executable's folder, not from the downloads folder.
  EXPECT_EQ((std::vector<std::string>{
                "DEBUG Parent gz path : " + install_.path() + "/metabase/ro/downloads",
                "DEBUG gz path : " + downloads_copy_,
                "ERROR Downloading JSON",
                "DEBUG Hash: windows-amd64.json",
                "DEBUG New Path: " + install_.path() + "/windows-amd64.gz",
                "DEBUG CDN Url : " + gz_url,
                "DEBUG File Downloaded",
                "DEBUG URL: " + gz_url,
                "DEBUG Fetched gz",
                "DEBUG Binary created gz",
            }),
            OwnLines());
}

// Nothing is published under these words, so the result is ignored. The single recorded request
// shows that spaces reach the server as "+" while "#" stays in the path.
TEST_F(ReleaseDownloadTest, AddressWordsAreEscaped) {
  u_.CmdName = "TARN Update";
  u_.Info.Version = "24.02 beta#1";
  fetchBin(u_, steps_);
  std::vector<RecordedRequest> requests = server_.Requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("/bin/TARN+Update/24.02+beta#1/windows-amd64.json", requests[0].path);
}

// Which copy is used and when the artifact check and the download run.
TEST_F(ReleaseDownloadTest, UsesAMatchingCopyOrChecksArtifactsAndDownloads) {
  // H is the release's checksum and O that of the other release. Each matching comparison logs the
  // pair "Hash from file" and "Calculated" with equal values.
  const std::string H = Decimal(gz_);
  const std::string O = Decimal(other_gz_);
  const std::string framework_match = "DEBUG File is already downloaded in Framework folder";
  const std::string downloads_match = "DEBUG File is already downloaded";
  // A match of the framework copy logs a first pair and the framework line. The copy is then
  // checked again in downloads, giving a second pair and the downloads line. A missing file logs
  // no pair at all.
  struct {
    const char* name;
    std::string manifest;
    const std::string* framework;  // nullptr: no framework copy
    const std::string* downloads;  // nullptr: no downloads copy
    bool checked_and_downloaded;
    const std::string* expected_image;
    std::vector<std::string> lines;
  } cases[] = {
      {"framework copy matches, no downloads copy",
       manifest_,
       &gz_,
       nullptr,
       false,
       &image_,
       {"DEBUG Hash from file: " + H, "DEBUG Calculated: " + H, framework_match,
        "DEBUG Hash from file: " + H, "DEBUG Calculated: " + H, downloads_match}},
      {"framework copy matches, downloads copy differs",
       manifest_,
       &gz_,
       &other_gz_,
       false,
       &image_,
       {"DEBUG Hash from file: " + H, "DEBUG Calculated: " + H, framework_match,
        "DEBUG Hash from file: " + H, "DEBUG Calculated: " + H, downloads_match}},
      {"framework copy differs, downloads copy matches",
       manifest_,
       &other_gz_,
       &gz_,
       false,
       &image_,
       {"DEBUG Hash from file: " + H, "DEBUG Calculated: " + O, "DEBUG Hash from file: " + H,
        "DEBUG Calculated: " + H, downloads_match}},
      {"no framework copy, downloads copy differs",
       manifest_,
       nullptr,
       &other_gz_,
       true,
       &image_,
       {"DEBUG Hash from file: " + H, "DEBUG Calculated: " + O, "DEBUG File Downloaded"}},
      {"both copies differ",
       manifest_,
       &other_gz_,
       &other_gz_,
       true,
       &image_,
       {"DEBUG Hash from file: " + H, "DEBUG Calculated: " + O, "DEBUG Hash from file: " + H,
        "DEBUG Calculated: " + O, "DEBUG File Downloaded"}},
      // Only the first entry counts, and only its exact decimal text.
      {"leading zero in the first entry",
       ManifestWithChecksum("0" + H),
       &gz_,
       &gz_,
       true,
       &image_,
       {"DEBUG Hash from file: 0" + H, "DEBUG Calculated: " + H, "DEBUG Hash from file: 0" + H,
        "DEBUG Calculated: " + H, "DEBUG File Downloaded"}},
      {"only a second entry matches",
       R"([{"softwareId":"TARN-Updater","hashChecksum":"+)" + H +
           R"("},{"softwareId":"TARN-ZEL","hashChecksum":")" + H + R"("}])",
       nullptr,
       &gz_,
       true,
       &image_,
       {"DEBUG Hash from file: +" + H, "DEBUG Calculated: " + H, "DEBUG File Downloaded"}},
  };
  // Each case starts from no copies and a fresh log, republishes its own manifest and counts
  // earlier executable requests, because the server keeps them across cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(downloads_copy_.c_str());
    std::remove(framework_copy_.c_str());
    std::remove(log_.c_str());
    testing_support::LogToFile(log_);
    checks_.clear();
    server_.PutRelease("TARNUpdate", kVersion, c.manifest, gz_);
    size_t downloads_before = server_.Requests(kGzPath).size();
    if (c.framework) WriteFileOrDie(framework_copy_, *c.framework);
    if (c.downloads) WriteFileOrDie(downloads_copy_, *c.downloads);

    // "Leading zero" shows that checksums are compared as text: "0"+H names the same number as H,
    // yet both copies are downloaded again.
    BinResult bin = fetchBin(u_, steps_);
    ASSERT_TRUE(bin.err.ok()) << bin.err.message();
    EXPECT_TRUE(bin.bytes == *c.expected_image) << bin.bytes.size() << " bytes";
    EXPECT_EQ(c.lines, CopyLines());
    // The framework copy is never changed.
    if (c.framework) {
      EXPECT_TRUE(ReadFileOrEmpty(framework_copy_) == *c.framework);
    }
    // Only requests made in this case count.
    size_t downloads = server_.Requests(kGzPath).size() - downloads_before;
    if (c.checked_and_downloaded) {
      EXPECT_EQ(1u, downloads);
      ASSERT_EQ(1u, checks_.size());
      // The check saw the old downloads copy, before it was deleted.
      EXPECT_EQ(c.downloads != nullptr, checks_[0].downloads_copy_present);
      if (c.downloads) {
        EXPECT_TRUE(checks_[0].downloads_copy == *c.downloads);
      }
      EXPECT_EQ(downloads_before, checks_[0].downloads_before);
      EXPECT_TRUE(ReadFileOrEmpty(downloads_copy_) == gz_);
    } else {
      EXPECT_EQ(0u, downloads);
      EXPECT_TRUE(checks_.empty());
    }
  }
}

// A manifest that cannot be fetched whole changes nothing and ends the
// download before any artifact check or download.
TEST_F(ReleaseDownloadTest, ManifestThatDoesNotArriveWholeLeavesTheOldOne) {
  // The cut-short answer sends 20 bytes of the manifest and stops; the silent answer waits 120 s,
  // far past the 1 s manifest stall.
  Answer cut_short = Answer::Body(manifest_);
  cut_short.kind = Answer::Kind::kCutShort;
  cut_short.sent_bytes = 20;
  Answer silent;
  silent.kind = Answer::Kind::kNoAnswer;
  silent.stall = std::chrono::seconds(120);
  const std::string old_manifest = "[{\"softwareId\":\"TARN-Updater\",\"hashChecksum\":\"7\"}]\n";
  // error_end is empty where any ending is accepted.
  struct {
    const char* name;
    Answer answer;
    bool old_present;
    std::string error_start;  // the whole error up to the time query, or its start
    std::string error_end;
  } cases[] = {
      {"404", Answer::Status(404), true,
       "bad http status from " + server_.Url(kManifestPath) + "?time=", ": 404 Not Found"},
      {"500 without an old manifest", Answer::Status(500), false,
       "bad http status from " + server_.Url(kManifestPath) + "?time=",
       ": 500 Internal Server Error"},
      {"203 with the whole manifest", Answer::Body(manifest_, 203), true,
       "bad http status from " + server_.Url(kManifestPath) + "?time=",
       ": 203 Non-Authoritative Information"},
      {"body cut short", cut_short, true, "Get \"" + server_.Url(kManifestPath) + "?time=", ""},
      {"no answer", silent, true, "Get \"" + server_.Url(kManifestPath) + "?time=", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(kManifest);
    std::remove(log_.c_str());
    testing_support::LogToFile(log_);
    if (c.old_present) WriteFileOrDie(kManifest, old_manifest);
    server_.SetAnswer(kManifestPath, c.answer);
    auto started = std::chrono::steady_clock::now();

    BinResult bin = fetchBin(u_, steps_);
    // Finishing within 60 s shows the stall limit was applied and not the server's 120 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    EXPECT_TRUE(bin.bytes.empty());
    EXPECT_TRUE(bin.err.message().starts_with(c.error_start)) << bin.err.message();
    EXPECT_TRUE(bin.err.message().ends_with(c.error_end)) << bin.err.message();
    if (c.old_present) {
      EXPECT_EQ(old_manifest, ReadFileOrEmpty(kManifest));
    } else {
      EXPECT_FALSE(Exists(kManifest));
    }
    EXPECT_FALSE(Exists(std::string(kManifest) + ".tmp"));
    EXPECT_TRUE(checks_.empty());
    EXPECT_TRUE(server_.Requests(kGzPath).empty());
    // The log ends at "Hash:", with no parsing line, because a body that did not arrive whole is
    // never read.
    EXPECT_EQ((std::vector<std::string>{
                  "DEBUG Parent gz path : " + install_.path() + "/metabase/ro/downloads",
                  "DEBUG gz path : " + downloads_copy_,
                  "ERROR Downloading JSON",
                  "DEBUG Hash: windows-amd64.json",
              }),
              OwnLines());
  }
}

// A manifest that arrived but cannot be stored ends the process with status 1
// after its fatal line; the old manifest is still in place.
TEST_F(ReleaseDownloadTest, ManifestThatCannotBeStoredEndsTheProcess) {
  // About 1 MiB of spaces after the "[" keeps the body a valid manifest, far larger than the 65536
  // passed to the file-size fault.
  const std::string big_manifest = "[" + std::string(1 << 20, ' ') + manifest_.substr(1);
  struct {
    const char* name;
    const std::string* body;
    std::function<void()> prepare;  // before the download
    std::vector<std::string> faults;  // of the download's process (tests/programs/release_fetch.cc)
    bool folder_in_place;
    std::vector<std::string> lines;  // after "Downloading JSON"
  } cases[] = {
      {"a folder in the manifest's place",
       &manifest_,
       [] { mkdir(kManifest, 0755); },
       {},
       true,
       {"FATAL error in creating hash.json: rename windows-amd64.json.tmp windows-amd64.json: "
        "Is a directory"}},
      {"neither a temporary file nor the manifest can be made",
       &manifest_,
       [] {
         // With both names taken by folders, no temporary file can be made. Deleting the old
         // manifest then fails, and so does writing in place, giving an error line and then the
         // fatal one.
         mkdir(kManifest, 0755);
         mkdir("windows-amd64.json.tmp", 0755);
       },
       {},
       true,
       {"ERROR error in deleting hash.json: remove windows-amd64.json: Is a directory",
        "FATAL error in creating hash.json: open windows-amd64.json: Is a directory"}},
      {"the flush to the disk fails",
       &manifest_,
       [] { WriteFileOrDie(kManifest, "old"); },
       {"--sync-fails", "windows-amd64.json.tmp"},
       false,
       {"FATAL error Downloading hash.json: sync windows-amd64.json.tmp: Input/output error"}},
      // Files may not grow past a limit a little above the log's size, so
      // the log line still fits while the large manifest does not.
      {"writing fails",
       &big_manifest,
       [] { WriteFileOrDie(kManifest, "old"); },
       {"--file-size-past-log", "65536"},
       false,
       {"FATAL error Downloading hash.json: write windows-amd64.json.tmp: File too large"}},
  };
  // The previous case may have left a file or a folder under either name, so both forms are
  // cleared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(log_.c_str());
    std::remove(kManifest);
    rmdir(kManifest);
    rmdir("windows-amd64.json.tmp");
    testing_support::LogToFile(log_);
    server_.SetAnswer(kManifestPath, Answer::Body(*c.body));

    c.prepare();
    // The fatal line ends the process, so fetchBin runs in a child and its exit status is checked.
    testing_support::RunResult child = FetchInProcessOfItsOwn(c.faults);
    EXPECT_EQ(1, child.exit_status) << child.err;
    std::vector<std::string> lines = OwnLines();
    auto from = std::find(lines.begin(), lines.end(), "ERROR Downloading JSON");
    ASSERT_TRUE(from != lines.end()) << testing::PrintToString(lines);
    EXPECT_EQ(c.lines, std::vector<std::string>(from + 1, lines.end()));
    if (c.folder_in_place) {
      EXPECT_TRUE(std::filesystem::is_directory(kManifest));
    } else {
      EXPECT_EQ("old", ReadFileOrEmpty(kManifest));
    }
    // A temporary file must not remain, but a folder that prepare made under that name may.
    EXPECT_FALSE(Exists("windows-amd64.json.tmp") &&
                 !std::filesystem::is_directory("windows-amd64.json.tmp"));
    // The process ended before any executable request.
    EXPECT_TRUE(server_.Requests(kGzPath).empty());
  }
}

// Where the folder takes no new file beside the manifest, the manifest is
// written in place, as it always was, and the download goes on.
TEST_F(ReleaseDownloadTest, WhereNoFileCanBeMadeBesideItTheManifestIsWrittenInPlace) {
  struct {
    const char* name;
    bool as_nobody;                  // a folder that its user may not add to, the manifest writable
    std::vector<std::string> lines;  // after "Downloading JSON", up to "New Path: "
  } cases[] = {
      {"a folder in the temporary file's place", false, {"DEBUG Hash: windows-amd64.json"}},
      {"a folder without write permission",
       true,
       {"ERROR error in deleting hash.json: remove windows-amd64.json: Permission denied",
        "DEBUG Hash: windows-amd64.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(log_.c_str());
    testing_support::LogToFile(log_);
    WriteFileOrDie(kManifest, "[]");
    rmdir("windows-amd64.json.tmp");
    if (!c.as_nobody) mkdir("windows-amd64.json.tmp", 0755);

    if (c.as_nobody) {
      // The folder goes to the nobody user and is made read-only for the child's run. Write
      // permission returns right after the child, before this test touches the folder again.
      testing_support::GiveTo(work_.path(), testing_support::kNobodyId);
      chmod(work_.path().c_str(), 0555);
    }
    testing_support::RunResult child = FetchInProcessOfItsOwn({}, c.as_nobody);
    chmod(work_.path().c_str(), 0755);
    // Status 0 shows the download went on after writing the manifest in place.
    EXPECT_EQ(0, child.exit_status) << child.err;
    EXPECT_EQ(manifest_, ReadFileOrEmpty(kManifest));
    std::vector<std::string> lines = OwnLines();
    auto from = std::find(lines.begin(), lines.end(), "ERROR Downloading JSON");
    // The compared lines run from after "Downloading JSON" up to, but not including, "New Path".
    auto to = std::find(lines.begin(), lines.end(),
                        "DEBUG New Path: " + install_.path() + "/windows-amd64.gz");
    ASSERT_TRUE(from != lines.end() && to != lines.end()) << testing::PrintToString(lines);
    EXPECT_EQ(c.lines, std::vector<std::string>(from + 1, to));
  }
}

// What the downloads copy holds when it is not a sound gzip file.
TEST_F(ReleaseDownloadTest, DamagedCompressedExecutableGivesTheReadersError) {
  std::string bad_crc = gz_;
  // The gzip trailer is a CRC32 followed by a four-byte length. The byte six from the end lies
  // inside the CRC, so only the checksum test fails.
  bad_crc[bad_crc.size() - 6] ^= 0x55;
  struct {
    const char* name;
    std::string content;
    std::string error;
    bool header_read;
  } cases[] = {
      {"an HTML page", "<html><body>Moved</body></html>\n", "gzip: invalid header", false},
      {"cut short", gz_.substr(0, gz_.size() / 2), "gzip: unexpected end of data", true},
      {"trailer differs", bad_crc, "gzip: invalid checksum", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(log_.c_str());
    testing_support::LogToFile(log_);
    // The manifest names the damaged copy, so it is used as it is.
    server_.PutRelease("TARNUpdate", kVersion, ManifestWithChecksum(Decimal(c.content)), gz_);
    WriteFileOrDie(downloads_copy_, c.content);

    BinResult bin = fetchBin(u_, steps_);
    EXPECT_EQ(c.error, bin.err.message());
    EXPECT_TRUE(bin.bytes.empty());
    std::vector<std::string> lines = OwnLines();
    ASSERT_GE(lines.size(), 2u);
    std::vector<std::string> expected_tail = {"DEBUG URL: " + server_.Url(kGzPath)};
    if (c.header_read) expected_tail.push_back("DEBUG Fetched gz");
    // Only the last one or two lines are compared, which are the log's end.
    std::vector<std::string> tail(lines.end() - expected_tail.size(), lines.end());
    EXPECT_EQ(expected_tail, tail);
    EXPECT_TRUE(server_.Requests(kGzPath).empty());
  }
}

// A release that cannot be downloaded leaves no downloads copy, also when a
// copy of another release was there: the open then ends the download.
TEST_F(ReleaseDownloadTest, MissingReleaseEndsWithTheOpenError) {
  // Every executable request answers 404.
  server_.SetAnswer(kGzPath, Answer::Status(404));
  const std::string H = Decimal(gz_);
  const std::string O = Decimal(other_gz_);
  struct {
    const char* name;
    const std::string* downloads;  // nullptr: no downloads copy
    std::vector<std::string> lines;
  } cases[] = {
      {"no copies", nullptr, {"ERROR Download Err:  File not found on cloud"}},
      {"a downloads copy of another release",
       &other_gz_,
       {"DEBUG Hash from file: " + H, "DEBUG Calculated: " + O,
        "ERROR Download Err:  File not found on cloud"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(log_.c_str());
    testing_support::LogToFile(log_);
    checks_.clear();
    size_t downloads_before = server_.Requests(kGzPath).size();
    if (c.downloads) WriteFileOrDie(downloads_copy_, *c.downloads);

    BinResult bin = fetchBin(u_, steps_);
    // The error returned is not the download's. It comes from opening the downloads copy, which is
    // missing after the failed download.
    EXPECT_EQ("open " + downloads_copy_ + ": No such file or directory", bin.err.message());
    EXPECT_EQ(1u, checks_.size());
    // All ten attempts were made, and the copy of another release is gone as well.
    EXPECT_EQ(10u, server_.Requests(kGzPath).size() - downloads_before);
    EXPECT_FALSE(Exists(downloads_copy_));
    EXPECT_EQ(c.lines, CopyLines());
    std::vector<std::string> lines = OwnLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("DEBUG URL: " + server_.Url(kGzPath), lines.back());
  }
}

// A compressed executable trickled at 2 bytes a second passes the stall
// bound of 1 byte a second; the floor under the average rate (here 1 KiB a
// second over 2 s) ends each of the ten attempts with its error, and the
// release download ends with the missing copy's error.
TEST_F(ReleaseDownloadTest, ATrickledExecutableEndsEachAttemptAtTheRateFloor) {
  // The default options carry the platform's rate floor, so the test's tighter floor is the only
  // change from the program's bounds.
  EXPECT_EQ(platform::kNetworkRateFloor.window, ReleaseSteps().download.limits.rate_floor.window);
  Answer trickle = Answer::Body(gz_);
  trickle.bytes_per_second = 2;
  server_.SetAnswer(kGzPath, trickle);
  // At 2 bytes a second, each attempt stays below 1024 bytes a second once 2 s have passed, so the
  // floor ends it with the full body still unsent.
  steps_.download.limits.rate_floor = platform::RateFloor{1024, std::chrono::seconds(2)};
  const auto start = std::chrono::steady_clock::now();
  BinResult bin = fetchBin(u_, steps_);
  // Ten attempts, each cut short at the floor, finish well within 180 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(180));
  EXPECT_EQ("open " + downloads_copy_ + ": No such file or directory", bin.err.message());
  EXPECT_EQ(10u, server_.Requests(kGzPath).size());
  std::vector<std::string> failed;
  // The prefix has two spaces, as the log writes it.
  for (const std::string& error : testing_support::LoggedValues(log_, "ERROR")) {
    if (error.starts_with("Download failed:  ")) failed.push_back(error);
  }
  EXPECT_EQ(10u, failed.size());
  for (const std::string& error : failed) {
    EXPECT_TRUE(error.starts_with("Download failed:  Get \"" + server_.Url(kGzPath)) &&
                error.ends_with("\": the transfer is slower than 1024 bytes a second over 2 s"))
        << error;
  }
  EXPECT_FALSE(Exists(downloads_copy_));
}

// An answer with status 200 whose body is no artifact manifest, or one with
// no entries, never takes the working manifest's place: the file stays byte
// for byte (or missing), and the download ends with the reader's error
// before any artifact check or download.
TEST_F(ReleaseDownloadTest, AnAnswerThatIsNoManifestLeavesTheWorkingOne) {
  // A marker file whose exact bytes must survive each rejected answer.
  const std::string old_manifest = "[ {\"softwareId\" : \"TARN-Updater\"} ]\n";
  const std::string no_entries = "json: the release manifest lists no entries";
  struct {
    const char* name;
    std::string body;
    std::string error;  // "" for the reader's own words, which only must be there
  } cases[] = {
      {"an HTML page", "<!DOCTYPE html>\n<html><body>Sign in to the network</body></html>\n", ""},
      {"an empty body", "", ""},
      {"cut JSON", "[{\"softwareId\": ", ""},
      {"an object", R"({"softwareId":"TARN-Updater"})", ""},
      {"a value of the wrong type", R"([{"softwareId":"TARN-Updater","hashChecksum":7}])", ""},
      {"an empty list", "[]", no_entries},
      {"null", "null", no_entries},
  };
  for (const auto& c : cases) {
    // Each body is tried with an old manifest present and without one, since neither may be
    // created or replaced.
    for (bool old_present : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (old_present ? ", old manifest" : ", none"));
      std::remove(kManifest);
      std::remove(log_.c_str());
      testing_support::LogToFile(log_);
      if (old_present) WriteFileOrDie(kManifest, old_manifest);
      server_.SetAnswer(kManifestPath, Answer::Body(c.body, 200));

      BinResult bin = fetchBin(u_, steps_);
      ASSERT_FALSE(bin.err.ok());
      EXPECT_FALSE(bin.err.message().empty());
      if (!c.error.empty()) {
        EXPECT_EQ(c.error, bin.err.message());
      }
      if (old_present) {
        EXPECT_EQ(old_manifest, ReadFileOrEmpty(kManifest));
      } else {
        EXPECT_FALSE(Exists(kManifest));
      }
      EXPECT_FALSE(Exists(std::string(kManifest) + ".tmp"));
      // The parsing line repeats the returned error word for word.
      EXPECT_EQ((std::vector<std::string>{
                    "DEBUG Parent gz path : " + install_.path() + "/metabase/ro/downloads",
                    "DEBUG gz path : " + downloads_copy_,
                    "ERROR Downloading JSON",
                    "DEBUG Hash: windows-amd64.json",
                    "ERROR Error While Parsing File: " + bin.err.message(),
                }),
                OwnLines());
      EXPECT_TRUE(checks_.empty());
      EXPECT_TRUE(server_.Requests(kGzPath).empty());
    }
  }
}

// The self-update road with a release whose manifest names files outside the
// installation folder: the check that the download runs and the clean-up
// after the update both read that manifest, and neither touches them.
TEST_F(ReleaseDownloadTest, ReleaseManifestPathsOutsideTheFolderAreNeverTouched) {
  using namespace std::string_literals;
  ScopedTempDir elsewhere;
  // elsewhere shares the working folder's parent (asserted next), so "../<name>" reaches it from
  // the working folder.
  const std::string sibling = "../" + std::filesystem::path(elsewhere.path()).filename().string();
  ASSERT_EQ(std::filesystem::path(work_.path()).parent_path(),
            std::filesystem::path(elsewhere.path()).parent_path());
  const std::string victim = elsewhere.path() + "/keep-me.txt";
  WriteFileOrDie(victim, "someone else's");
  // Each row gives downloadFilePath, newFilePath and oldFilePath. The "s" literals keep the
  // embedded NUL, so the std::string holds bytes after it.
  const std::string paths[][3] = {
      {sibling + "/keep-me.txt", sibling + "/keep-me.txt", sibling + "/keep-me.txt"},
      {victim, victim, victim},
      {sibling + "/keep-me.txt\0x"s, victim + "\0"s, "metabase/ro/x"},
      {"metabase/ro/downloads/x\x01", sibling + "/keep-me.txt", "metabase/ro/x"},
  };
  // The first entry matches the release's compressed executable; each row is added as a further
  // entry with the row's three paths.
  nlohmann::json manifest = nlohmann::json::array({{{"softwareId", "TARN-Updater"},
                                                    {"hashChecksum", Decimal(gz_)},
                                                    {"downloadFilePath", "NA"}}});
  for (const auto& p : paths) {
    manifest.push_back({{"softwareId", "Sync-Client"},
                        {"artifactName", "sync_client.json"},
                        {"hashChecksum", "1"},
                        {"downloadFilePath", p[0]},
                        {"newFilePath", p[1]},
                        {"oldFilePath", p[2]}});
  }
  server_.PutRelease("TARNUpdate", kVersion, manifest.dump(), gz_);
  // The real artifact check runs here in place of the recorder, so it reads the manifest just
  // stored.
  steps_.checkAndExtractArtifacts = [] { checkAndExtractArtifacts(); };

  BinResult bin = fetchBin(u_, steps_);
  ASSERT_TRUE(bin.err.ok()) << bin.err.message();
  EXPECT_EQ(manifest.dump(), ReadFileOrEmpty(kManifest));
  // The clean-up after an update reads the same manifest.
  EXPECT_TRUE(deleteOldArtifacts().ok());

  EXPECT_EQ("someone else's", ReadFileOrEmpty(victim));
  // Only the original file may be in that folder: nothing was created, moved or removed there.
  EXPECT_EQ(std::vector<std::string>{"keep-me.txt"}, [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(elsewhere.path())) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }());
  std::vector<std::string> refused;
  for (const auto& line : testing_support::ReadLogLines(log_)) {
    if (line.values.starts_with("Artifact Path Refused:")) refused.push_back(line.values);
  }
  const std::string tail = ": it does not lie inside the working folder";
  std::vector<std::string> expected;
  // Only the four downloadFilePath values are expected to be refused, each with its reason.
  for (const std::string& reason : {
           "downloadFilePath \"" + sibling + "/keep-me.txt\" climbs out with \"..\"",
           "downloadFilePath \"" + victim + "\" is absolute",
           "downloadFilePath \"" + sibling + "/keep-me.txt\0x\" holds a control byte"s,
           "downloadFilePath \"metabase/ro/downloads/x\x01\" holds a control byte"s,
       }) {
    expected.push_back("Artifact Path Refused:  " + reason + tail);
    EXPECT_NE(refused.end(), std::find(refused.begin(), refused.end(), expected.back()));
  }
  // Any refusal line beyond these four reasons fails the test.
  for (const std::string& line : refused) {
    EXPECT_NE(expected.end(), std::find(expected.begin(), expected.end(), line)) << line;
  }
}

}  // namespace
}  // namespace updater::selfupdate
