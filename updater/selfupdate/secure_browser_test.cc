/*
 * Runs the secure-browser channels against a fake update server inside a temporary working folder,
 * then reads the log file back to check their debug and error lines. The fixture points both
 * channel bases at the server's "/sbUpdate/" path, shortens the timeouts, makes the download
 * helper's sleeps instant and gives both archives a dated answer. Each case builds a bundle
 * archive and a manifest carrying the decimal XXH64 of the archive's bytes. It then runs one
 * channel, or both through CheckSBUpdateWith, and looks at the requests, the files on disk and the
 * log lines written since MarkLog.
 */
#include "updater/selfupdate/secure_browser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/os.h"
#include "platform/xxhash64.h"
#include "tests/fake_update_server.h"
#include "tests/log_lines.h"
#include "tests/test_support.h"
#include "tests/zip_bytes.h"
#include "updater/service_addresses.h"
#include "updater/utilities/quoted_text.h"

namespace updater::selfupdate {
namespace {

using testing_support::Answer;
using testing_support::FakeUpdateServer;
using testing_support::ReadFileOrEmpty;
using testing_support::ReadLogLines;
using testing_support::ScopedTempDir;
using testing_support::UnixFile;
using testing_support::UnixFolder;
using testing_support::WriteFileOrDie;
using testing_support::ZipBytes;
namespace fs = std::filesystem;

// The name serves as the manifest name, the archive name and the channel folder name, so it has to
// match what channelFolderName gives for the same `live` flag.
struct Channel {
  const char* name;  // "sbUpdate" or "sbUpdateZELLive"
  bool live;
};
// The standard channel comes first and ZEL Live second, the order in which CheckSBUpdateWith runs
// them.
constexpr Channel kChannels[] = {{"sbUpdate", false}, {"sbUpdateZELLive", true}};

// checkReplaceSBUpdate compares std::to_string of the archive's checksum with the manifest's hash
// as text, so a manifest matches only when its hash is this exact decimal form.
std::string Decimal(const std::string& bytes) { return std::to_string(platform::Xxh64(bytes)); }

// A bundle archive as the server publishes it: the channel folder's entry,
// then its contents, with "\" separators.
std::string Bundle(const std::string& channel, const std::string& content) {
  // The backslash separators only unpack into "channel/bin/browser.txt" because PathBelowFolder
  // treats "\" as a separator, both in the entry check and in the unpacking.
  return ZipBytes({UnixFolder(channel + "\\"), UnixFolder(channel + "\\bin\\"),
                   UnixFile(channel + "\\bin\\browser.txt", content)});
}

// The version is fixed because the channel passes it along and never decides anything on it.
std::string Manifest(const std::string& hash, const std::string& parent) {
  return nlohmann::json{{"version", "3.1"}, {"hash", hash}, {"localParentPath", parent}}.dump();
}

// Every case in this fixture starts from an empty temporary folder, a fresh log file and a fresh
// fake server, so files and request counts never carry over between tests.
class SecureBrowserTest : public ::testing::Test {
 protected:
  // The channel code works with paths relative to the working folder, such as the downloads folder
  // and the manifest's parent folder, and the tests below read those same relative paths back.
  void SetUp() override {
    dir_.Enter();
    log_ = dir_.path() + "/logs/updater.log";
    testing_support::LogToFile(log_);
    // Both bases are the same, so RunChannel can always pass sbUpdateURL. downloadReplaceUpdate
    // still picks zelLiveSbUpdateURL for the live channel and lands on the same server path.
    options_.sbUpdateURL = server_.Url("/sbUpdate/");
    options_.zelLiveSbUpdateURL = server_.Url("/sbUpdate/");
    options_.manifest_connect = std::chrono::seconds(5);
    options_.download.limits.connect_timeout = std::chrono::seconds(5);
    // FailedDownloadPutsThePreviousArchiveBack makes ten attempts; with this no-op sleep, the
    // pauses between them cost no time.
    options_.download.sleep = [](std::chrono::milliseconds) {};
    // The update server dates its archives; the download helper logs one
    // that comes without.
    Answer dated;
    dated.last_modified = "Tue, 02 Jan 2024 10:00:00 GMT";
    // Both archives get the dated answer, so a successful run logs no error at all and the tests
    // can expect an empty error list.
    for (const Channel& c : kChannels) {
      server_.SetAnswer("/sbUpdate/" + std::string(c.name) + ".zip", dated);
    }
  }

  // Goes straight to updateZELExplorer, so the "Checking Started/Ended" debug lines appear only in
  // the tests that call CheckSBUpdateWith.
  void RunChannel(const Channel& c) {
    updateZELExplorer(options_.sbUpdateURL, std::string(c.name) + ".json",
                      std::string(c.name) + ".zip", c.live, options_);
  }

  // Relative to the working folder; kSBDownloadsFolder names the same folder with a leading "./".
  std::string ArchivePath(const Channel& c) const {
    return "metabase/ro/downloads/" + std::string(c.name) + ".zip";
  }
  // Counts every request to the archive since the server started, so the loop tests subtract the
  // count taken before each case.
  size_t ArchiveRequests(const Channel& c) const {
    return server_.Requests("/sbUpdate/" + std::string(c.name) + ".zip").size();
  }
  // Later reads see only the lines written from here on.
  void MarkLog() { mark_ = ReadLogLines(log_).size(); }
  // Returns the values part of each line at `level`, skipping every line before the mark. The
  // logger joins a label ending in ": " to the next value with a space, so the expected texts
  // below carry two spaces after the colon.
  std::vector<std::string> Values(const std::string& level) const {
    std::vector<testing_support::LogLine> lines = ReadLogLines(log_);
    std::vector<std::string> values;
    for (size_t i = mark_; i < lines.size(); ++i) {
      if (lines[i].level == level) values.push_back(lines[i].values);
    }
    return values;
  }
  std::vector<std::string> Errors() const { return Values("ERROR"); }
  std::vector<std::string> Debugs() const { return Values("DEBUG"); }
  bool Logged(const std::string& level, const std::string& values) const {
    std::vector<std::string> lines = Values(level);
    return std::find(lines.begin(), lines.end(), values) != lines.end();
  }

  ScopedTempDir dir_;
  std::string log_;
  FakeUpdateServer server_;
  SBUpdateOptions options_;
  size_t mark_ = 0;
};

// For each channel the manifest is fetched once with no query, and the archive is fetched once
// with the download helper's "tarnCacheBurst=" query. Neither request carries Authorization. The
// channel folder is emptied before the unpack, while a sibling folder is left alone.
TEST_F(SecureBrowserTest, MissingArchiveIsDownloadedCheckedAndUnpacked) {
  for (const Channel& c : kChannels) {
    SCOPED_TRACE(c.name);
    MarkLog();
    const std::string channel = c.name;
    const std::string archive = Bundle(channel, "browser " + channel);
    server_.PutSecureBrowser(channel, Manifest(Decimal(archive), "bundles"), archive);
    // Writing the stale file also creates the channel folder, so RemoveContents succeeds and the
    // error list stays empty, unlike in FirstInstallationMakesTheFolders.
    WriteFileOrDie("bundles/" + channel + "/stale.txt", "from the last bundle");
    WriteFileOrDie("bundles/other/kept.txt", "not the channel's");

    RunChannel(c);

    auto manifests = server_.Requests("/sbUpdate/" + channel + ".json");
    ASSERT_EQ(1u, manifests.size());
    EXPECT_EQ("", manifests[0].query) << "the manifest is asked for with no query";
    EXPECT_FALSE(manifests[0].HasHeader("Authorization"));
    auto archives = server_.Requests("/sbUpdate/" + channel + ".zip");
    ASSERT_EQ(1u, archives.size());
    EXPECT_TRUE(archives[0].query.starts_with("tarnCacheBurst=")) << archives[0].query;
    EXPECT_FALSE(archives[0].HasHeader("Authorization"));

    EXPECT_EQ(archive, ReadFileOrEmpty(ArchivePath(c))) << "the archive stays in the downloads";
    EXPECT_EQ("browser " + channel, ReadFileOrEmpty("bundles/" + channel + "/bin/browser.txt"));
    EXPECT_FALSE(fs::exists("bundles/" + channel + "/stale.txt"));
    EXPECT_EQ("not the channel's", ReadFileOrEmpty("bundles/other/kept.txt"));
    EXPECT_TRUE(Logged("DEBUG", "SB Update Downloaded"));
    // The checksum is logged twice here: first the one computed from the archive on disk, then the
    // one in the manifest, and both equal Decimal(archive) because the download matched.
    EXPECT_TRUE(Logged("DEBUG", "Checking SBUpdate HASh:  " + Decimal(archive) + " ----------- " +
                                    Decimal(archive)));
    EXPECT_EQ(std::vector<std::string>{}, Errors());
  }
}

// "./sb\\bundles" is cleaned to "sb/bundles"; the unpack creates the missing folders itself.
TEST_F(SecureBrowserTest, FirstInstallationMakesTheFolders) {
  const Channel& c = kChannels[0];
  const std::string archive = Bundle("sbUpdate", "first");
  server_.PutSecureBrowser("sbUpdate", Manifest(Decimal(archive), "./sb\\bundles"), archive);

  RunChannel(c);

  EXPECT_EQ("first", ReadFileOrEmpty("sb/bundles/sbUpdate/bin/browser.txt"));
  // Emptying a channel folder that does not exist yet fails harmlessly.
  std::vector<std::string> errors = Errors();
  // The only error is RemoveContents failing on a channel folder that does not exist yet; the
  // channel still goes on to unpack.
  ASSERT_EQ(1u, errors.size());
  EXPECT_TRUE(errors[0].starts_with("RemoveContents() error:  ")) << errors[0];
}

// The archive on disk already matches, so checkReplaceSBUpdate unpacks it without a download. The
// server holds different bytes, so any download would have spoiled the match and shown up in the
// file content.
TEST_F(SecureBrowserTest, MatchingArchiveIsUnpackedAgainInEveryRunWithoutADownload) {
  for (const Channel& c : kChannels) {
    SCOPED_TRACE(c.name);
    MarkLog();
    const std::string channel = c.name;
    const std::string archive = Bundle(channel, "kept " + channel);
    server_.PutSecureBrowser(channel, Manifest(Decimal(archive), "bundles"), "other bytes");
    WriteFileOrDie(ArchivePath(c), archive);
    // Two runs show that the unpack happens again each time, restoring a file edited by hand and
    // removing a file the bundle does not hold.
    for (int run = 0; run < 2; ++run) {
      WriteFileOrDie("bundles/" + channel + "/bin/browser.txt", "changed by hand");
      WriteFileOrDie("bundles/" + channel + "/stale.txt", "left over");
      RunChannel(c);
      EXPECT_EQ("kept " + channel, ReadFileOrEmpty("bundles/" + channel + "/bin/browser.txt"));
      EXPECT_FALSE(fs::exists("bundles/" + channel + "/stale.txt"));
    }
    EXPECT_EQ(0u, ArchiveRequests(c));
    EXPECT_EQ(archive, ReadFileOrEmpty(ArchivePath(c)));
    EXPECT_FALSE(Logged("DEBUG", "SB Update Downloaded"));
  }
}

// With a matching archive, checkReplaceSBUpdate removes the download helper's backup path before
// unpacking, and it requests nothing.
TEST_F(SecureBrowserTest, ABackupLeftBesideAMatchingArchiveIsRemoved) {
  for (const Channel& c : kChannels) {
    SCOPED_TRACE(c.name);
    const std::string channel = c.name;
    const std::string archive = Bundle(channel, "kept " + channel);
    server_.PutSecureBrowser(channel, Manifest(Decimal(archive), "bundles"), "other bytes");
    WriteFileOrDie(ArchivePath(c), archive);
    // A download stopped between its end and the backup's removal.
    const std::string backup = plinthkit::downloadhelper::BackupPath(ArchivePath(c));
    WriteFileOrDie(backup, "the archive before the download");
    RunChannel(c);
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_EQ(archive, ReadFileOrEmpty(ArchivePath(c)));
    EXPECT_EQ("kept " + channel, ReadFileOrEmpty("bundles/" + channel + "/bin/browser.txt"));
    EXPECT_EQ(0u, ArchiveRequests(c));
  }
}

// The old archive fails the check, so passesLeft goes from 3 to 2 with one download. The new bytes
// then match and are unpacked, so there is exactly one request.
TEST_F(SecureBrowserTest, DifferentArchiveIsReplacedByTheDownload) {
  const Channel& c = kChannels[1];
  const std::string archive = Bundle("sbUpdateZELLive", "new");
  server_.PutSecureBrowser("sbUpdateZELLive", Manifest(Decimal(archive), "bundles"), archive);
  WriteFileOrDie(ArchivePath(c), Bundle("sbUpdateZELLive", "old"));

  RunChannel(c);

  EXPECT_EQ(1u, ArchiveRequests(c));
  EXPECT_EQ(archive, ReadFileOrEmpty(ArchivePath(c)));
  // This is the backup name the download helper uses for this archive; it must be gone once the
  // download has succeeded.
  EXPECT_FALSE(fs::exists("metabase/ro/downloads/sbUpdateZELLive_backup.zip"));
  EXPECT_EQ("new", ReadFileOrEmpty("bundles/sbUpdateZELLive/bin/browser.txt"));
}

// The hash comparison is exact text, so a leading zero, a sign or blanks around the right number
// still fail it, just as a wrong number does.
TEST_F(SecureBrowserTest, ArchiveThatNeverMatchesEndsAfterTheLastPass) {
  const std::string served = Bundle("sbUpdate", "served");
  const std::string hash = Decimal(served);
  const struct {
    const char* name;
    std::string manifest_hash;
    bool archive_present;
  } cases[] = {
      {"other checksum, archive missing", "12345", false},
      {"other checksum, archive present", "12345", true},
      {"leading zero", "0" + hash, false},
      {"sign", "+" + hash, false},
      {"blanks around", " " + hash + " ", true},
  };
  const Channel& c = kChannels[0];
  // Traced with the archive missing: download (passesLeft 2), check fails, download (1), check
  // fails, download (0), check fails, stop, which makes three requests. With the archive present,
  // the first check fails at 3 and leads to the same three downloads.
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    // Each case starts without an archive or channel folder, so only the case's own
    // `archive_present` decides which path updateZELExplorer takes.
    fs::remove_all("metabase");
    fs::remove_all("bundles");
    MarkLog();
    const size_t before = ArchiveRequests(c);
    server_.PutSecureBrowser("sbUpdate", Manifest(t.manifest_hash, "bundles"), served);
    if (t.archive_present) WriteFileOrDie(ArchivePath(c), "an older archive");
    WriteFileOrDie("bundles/sbUpdate/kept.txt", "untouched");

    RunChannel(c);

    // The number of requests equals kSBDownloadPasses, which the fixture's options keep at their
    // default.
    EXPECT_EQ(static_cast<size_t>(kSBDownloadPasses), ArchiveRequests(c) - before);
    EXPECT_EQ("untouched", ReadFileOrEmpty("bundles/sbUpdate/kept.txt"));
    EXPECT_FALSE(fs::exists("bundles/sbUpdate/bin"));
    EXPECT_EQ(served, ReadFileOrEmpty(ArchivePath(c))) << "the last download stays";
    // Mismatches are logged only as debug lines, so running out of passes adds no error line.
    EXPECT_EQ(std::vector<std::string>{}, Errors()) << "nothing beyond the verification lines";
  }
}

// A 404 on every attempt makes DownloadFile fail. downloadReplaceUpdate then returns without
// checking, so no second pass is made even though passes are left.
TEST_F(SecureBrowserTest, FailedDownloadPutsThePreviousArchiveBack) {
  const Channel& c = kChannels[0];
  server_.PutSecureBrowser("sbUpdate", Manifest("12345", "bundles"), "unused");
  server_.SetAnswer("/sbUpdate/sbUpdate.zip", Answer::Status(404));
  WriteFileOrDie(ArchivePath(c), "previous archive");
  WriteFileOrDie("bundles/sbUpdate/kept.txt", "untouched");

  RunChannel(c);

  // The 10 passed to DownloadFile is the number of attempts within one pass.
  EXPECT_EQ(10u, ArchiveRequests(c)) << "one pass of ten attempts";
  EXPECT_EQ("previous archive", ReadFileOrEmpty(ArchivePath(c)));
  EXPECT_EQ("untouched", ReadFileOrEmpty("bundles/sbUpdate/kept.txt"));
  std::vector<std::string> errors = Errors();
  ASSERT_FALSE(errors.empty());
  // The last error line is the one from downloadReplaceUpdate; the download helper may have logged
  // earlier ones.
  EXPECT_EQ("Download Err:  File not found on cloud", errors.back());
  EXPECT_FALSE(Logged("DEBUG", "SB Update Downloaded"));
}

// Whatever its status, the answer's first JSON value is the manifest.
TEST_F(SecureBrowserTest, ManifestAnswersAreReadWhateverTheStatus) {
  // Each case replaces only the manifest's answer; the archive stays the same, so a manifest that
  // is read correctly installs it.
  const std::string archive = Bundle("sbUpdate", "installed");
  const std::string hash = Decimal(archive);
  const struct {
    const char* name;
    Answer answer;
    std::string error;  // "" when the channel goes on
    bool installed;
  } cases[] = {
      {"500 carrying the manifest", Answer::Body(Manifest(hash, "bundles"), 500), "", true},
      {"version that is no text",
       Answer::Body(R"({"Version":1.5e0,"HASH":")" + hash + R"(","LocalParentPath":"bundles"})"),
       "json: cannot unmarshal number into field SBUpdate.version of type string", false},
      {"keys in other letter case, all text",
       Answer::Body(R"({"VERSION":"1","Hash":")" + hash +
                    R"(","localparentpath":"bundles","extra":[1]} trailing words)"),
       "", true},
      {"404 with an empty object", Answer::Body("{}", 404), "", false},
      {"404 page", Answer::Status(404), "json: cannot unmarshal number into value of type SBUpdate",
       false},
      {"HTML error page", Answer::Body("<html><body>Bad Gateway</body></html>", 502),
       "invalid JSON input", false},
      {"empty body", Answer::Body("", 200), "unexpected end of JSON input", false},
      {"array", Answer::Body("[]"), "json: cannot unmarshal array into value of type SBUpdate",
       false},
      {"hash that is no text", Answer::Body(R"({"hash":17,"localParentPath":"bundles"})"),
       "json: cannot unmarshal number into field SBUpdate.hash of type string", false},
      {"hash missing", Answer::Body(R"({"version":"2","localParentPath":"bundles"})"), "", false},
  };
  const Channel& c = kChannels[0];
  // The empty manifest given here is replaced for each case by SetAnswer below.
  server_.PutSecureBrowser("sbUpdate", "", archive);
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    fs::remove_all("metabase");
    fs::remove_all("bundles");
    // The channel folder already exists, so an install logs no RemoveContents error and the error
    // list holds the manifest error alone.
    fs::create_directories("bundles/sbUpdate");
    MarkLog();
    const size_t before = ArchiveRequests(c);
    server_.SetAnswer("/sbUpdate/sbUpdate.json", t.answer);

    RunChannel(c);

    // As the cases show, the field names are matched without regard to letter case, and extra
    // members and text after the first value are ignored. A missing or empty hash makes
    // updateZELExplorer return without any log line.
    EXPECT_EQ(t.installed, fs::exists("bundles/sbUpdate/bin/browser.txt"));
    EXPECT_EQ(t.installed ? 1u : 0u, ArchiveRequests(c) - before);
    std::vector<std::string> expected;
    if (!t.error.empty()) expected.push_back("Error While Downloading SB Update JSON:  " + t.error);
    EXPECT_EQ(expected, Errors());
    if (!t.installed) {
      // When the manifest leads nowhere, updateZELExplorer returns before any download or check,
      // so not even a debug line is written.
      EXPECT_EQ(std::vector<std::string>{}, Debugs()) << "nothing else is done";
    }
  }
}

// requestableAddress refuses both addresses before HttpGet. An empty base leaves a bare manifest
// name, whose scheme reads as "".
TEST_F(SecureBrowserTest, ManifestRequestFailures) {
  const struct {
    const char* name;
    std::string base;
    std::string error;
  } cases[] = {
      {"empty base", "", R"(Get "sbUpdate.json": unsupported protocol scheme "")"},
      {"other scheme", "ftp://127.0.0.1/",
       R"(Get "ftp://127.0.0.1/sbUpdate.json": )"
       R"(unsupported protocol scheme "ftp")"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    // The error gives an empty hash, so updateZELExplorer would end the channel at the error check
    // in any case.
    SBUpdateResult result = downloadUpdateSBJSON(t.base + "sbUpdate.json", options_);
    EXPECT_EQ(t.error, result.err.message());
    EXPECT_EQ("", result.hash);
  }
  EXPECT_TRUE(server_.Requests().empty());
}

// The server never answers, so the request has to end on the one-second stall bound from the
// options rather than wait forever. The wait is checked against a loose bound, and the single
// request shows there is no retry.
TEST_F(SecureBrowserTest, SilentManifestServerIsGivenUp) {
  Answer silent;
  silent.kind = Answer::Kind::kNoAnswer;
  server_.SetAnswer("/sbUpdate/sbUpdate.json", silent);
  options_.manifest_stall = std::chrono::seconds(1);
  auto start = std::chrono::steady_clock::now();
  SBUpdateResult result = downloadUpdateSBJSON(server_.Url("/sbUpdate/sbUpdate.json"), options_);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(result.err.ok());
  EXPECT_TRUE(result.err.message().starts_with("Get \"" + server_.Url("/sbUpdate/sbUpdate.json")))
      << result.err.message();
  // The fixture's connect timeout is five seconds, so a stall bound that went unused would still
  // finish well under twenty.
  EXPECT_LT(waited, std::chrono::seconds(20));
  EXPECT_EQ(1u, server_.Requests("/sbUpdate/sbUpdate.json").size());
}

// The standard channel's 503 body is not JSON and ends that channel. The live channel still runs
// and installs, and the debug lines still open and close the run.
TEST_F(SecureBrowserTest, BothChannelsRunWhateverTheFirstMet) {
  const std::string live = Bundle("sbUpdateZELLive", "live");
  server_.PutSecureBrowser("sbUpdateZELLive", Manifest(Decimal(live), "bundles"), live);
  server_.SetAnswer("/sbUpdate/sbUpdate.json", Answer::Body("Service Unavailable", 503));

  CheckSBUpdateWith(options_);

  EXPECT_EQ("live", ReadFileOrEmpty("bundles/sbUpdateZELLive/bin/browser.txt"));
  std::vector<std::string> debugs = Debugs();
  ASSERT_FALSE(debugs.empty());
  EXPECT_EQ("SB Update Checking Started", debugs.front());
  EXPECT_EQ("SB Update Checking Ended", debugs.back());
  std::vector<std::string> errors = Errors();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ("Error While Downloading SB Update JSON:  invalid JSON input", errors.front());
}

// An empty live base becomes the bare name "sbUpdateZELLive.json", which requestableAddress
// refuses without any request. The standard channel installs normally.
TEST_F(SecureBrowserTest, EmptyLiveBaseFailsOnlyTheLiveChannel) {
  const std::string archive = Bundle("sbUpdate", "standard");
  server_.PutSecureBrowser("sbUpdate", Manifest(Decimal(archive), "bundles"), archive);
  // The folder exists, so the only error line is the live manifest's.
  fs::create_directories("bundles/sbUpdate");
  options_.zelLiveSbUpdateURL = "";

  CheckSBUpdateWith(options_);

  EXPECT_EQ("standard", ReadFileOrEmpty("bundles/sbUpdate/bin/browser.txt"));
  EXPECT_EQ(std::vector<std::string>{"Error While Downloading SB Update JSON:  "
                                     "Get \"sbUpdateZELLive.json\": unsupported protocol scheme "
                                     "\"\""},
            Errors());
  EXPECT_EQ("SB Update Checking Ended", Debugs().back());
  for (const auto& request : server_.Requests()) {
    EXPECT_EQ(std::string::npos, request.path.find("ZELLive")) << request.path;
  }
}

// DefaultSBUpdateOptions reads the working settings each time it is called, so the values set just
// before it show up in its result.
TEST_F(SecureBrowserTest, DefaultOptionsFollowTheWorkingSettings) {
  SbUpdateURL = "http://sb.test/sbUpdate/";
  ZelLiveSbUpdateURL = "";
  SBUpdateOptions defaults = DefaultSBUpdateOptions();
  EXPECT_EQ("http://sb.test/sbUpdate/", defaults.sbUpdateURL);
  EXPECT_EQ("", defaults.zelLiveSbUpdateURL);
  EXPECT_EQ(std::chrono::seconds(30), defaults.manifest_connect);
  EXPECT_EQ(std::chrono::seconds(60), defaults.manifest_stall);
  EXPECT_EQ(kSBDownloadPasses, defaults.download_passes);
}

// Backslashes separate like slashes, and ".." parts are resolved while they stay inside the
// working folder. Absolute paths, drive-qualified ones (even "c:browser") and climbing ones come
// back with an empty path and an error.
TEST(SBParentFolderTest, HeldToTheWorkingFolder) {
  const struct {
    const char* given;
    const char* path;  // "" when refused
  } cases[] = {
      {"bundles", "bundles"},
      {"./bundles/", "bundles"},
      {"sb\\bundles", "sb/bundles"},
      {"a/../bundles", "bundles"},
      {".", "."},
      {"", ""},
      {"/opt/browser", ""},
      {"\\opt\\browser", ""},
      {"C:\\Program Files\\Browser", ""},
      {"c:browser", ""},
      {"..", ""},
      {"../sibling", ""},
      {"a/../../sibling", ""},
      {"..\\..\\Windows", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    SBParentFolder parent = ChannelParentFolder(c.given);
    EXPECT_EQ(c.path, parent.path);
    // An empty path and an error always come together; a refused path never also comes with a
    // path.
    EXPECT_EQ(std::string(c.path).empty(), !parent.err.ok());
  }
}

// A manifest that names a folder outside the working folder gets nothing
// emptied, unpacked or even downloaded there.
TEST_F(SecureBrowserTest, FolderOutsideTheWorkingFolderIsRefused) {
  // The three parents are an absolute path, a relative one climbing out through "..", and an empty
  // one; each is refused by ChannelParentFolder.
  ScopedTempDir elsewhere;
  // Marked with this run's folder name, so that a copy left by another run
  // is not taken for one of this run.
  const std::string hostile = "hostile " + elsewhere.path();
  const std::string sibling = "../" + fs::path(elsewhere.path()).filename().string();
  for (const Channel& c : kChannels) {
    const std::string victim = elsewhere.path() + "/" + c.name + "/keep.txt";
    WriteFileOrDie(victim, "someone else's");
    const std::string archive = Bundle(c.name, hostile);
    // The matching archive already on disk shows that the refusal comes before the checksum check,
    // since that check would otherwise unpack without a download.
    for (const std::string& parent : {elsewhere.path(), sibling, std::string()}) {
      SCOPED_TRACE(std::string(c.name) + " " + parent);
      MarkLog();
      server_.PutSecureBrowser(c.name, Manifest(Decimal(archive), parent), archive);
      WriteFileOrDie(ArchivePath(c), archive);  // even a matching archive is not unpacked

      RunChannel(c);

      EXPECT_EQ("someone else's", ReadFileOrEmpty(victim));
      EXPECT_FALSE(fs::exists(elsewhere.path() + "/" + c.name + "/bin"));
      // An empty folder would have put the channel folder at the root.
      EXPECT_NE(hostile, ReadFileOrEmpty("/" + std::string(c.name) + "/bin/browser.txt"));
      // A refused folder ends the channel before downloadReplaceUpdate, so not even a download is
      // made.
      EXPECT_EQ(0u, ArchiveRequests(c));
      std::vector<std::string> errors = Errors();
      ASSERT_EQ(1u, errors.size());
      EXPECT_TRUE(errors[0].starts_with("SB Update Folder Refused:  ")) << errors[0];
    }
  }
}

// A NUL or another control byte in the folder is refused before any
// comparison: "..\0x" is ".." to the system calls, whose emptying would take
// the parent of the installation folder, the installation folder included.
TEST_F(SecureBrowserTest, FolderWithAControlByteIsRefusedOnBothChannels) {
  using namespace std::string_literals;
  // The installation folder lies one level down, so that its parent is this
  // test's own folder.
  fs::create_directories("outer/install");
  WriteFileOrDie("outer/keep-me.txt", "someone else's");
  ASSERT_EQ(0, chdir("outer/install"));
  const std::string archive = Bundle("sbUpdate", "from the network");
  // The parents are std::string literals ("s"), so they keep the NUL bytes they contain; built
  // from plain character pointers, they would stop at the first NUL.
  for (const Channel& c : kChannels) {
    for (const std::string& parent :
         {"..\0x"s, "..\0"s, "bundles\0/../.."s, "bundles\n"s, "\x1b[2J"s, "bund\x7fles"s}) {
      SCOPED_TRACE(std::string(c.name) + " " + testing::PrintToString(parent));
      MarkLog();
      server_.PutSecureBrowser(c.name, Manifest(Decimal(archive), parent),
                               Bundle(c.name, "from the network"));
      WriteFileOrDie(ArchivePath(c), Bundle(c.name, "from the network"));

      RunChannel(c);

      // "../keep-me.txt" lies in the parent of the installation folder, which is exactly what
      // "..\0x" would have emptied if read as "..".
      EXPECT_EQ("someone else's", ReadFileOrEmpty("../keep-me.txt"));
      EXPECT_TRUE(fs::exists(ArchivePath(c)));
      EXPECT_EQ(0u, ArchiveRequests(c));
      std::vector<std::string> errors = Errors();
      ASSERT_EQ(1u, errors.size());
      // The quoted parent in the message is compared byte for byte, control bytes included.
      EXPECT_EQ("SB Update Folder Refused:  localParentPath \"" + parent +
                    "\" holds a control byte: it does not lie inside the working folder",
                errors[0]);
      // Nothing was unpacked anywhere below the parent.
      for (const auto& entry : fs::recursive_directory_iterator("..")) {
        // The walk covers the whole of "outer", so a bundle unpacked anywhere below the parent
        // would show up as a browser.txt.
        EXPECT_NE("browser.txt", entry.path().filename()) << entry.path();
      }
    }
  }
}

// Every file of the installation, by path, with its bytes; the log and the
// channel folders aside.
std::map<std::string, std::string> InstallationFiles() {
  // Paths are normalized, so "./logs/x" becomes "logs/x" and the "logs/" test works. Any path that
  // contains "sbUpdate" is left out, which covers both channel folders and both channel archives.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(".")) {
    const std::string path = entry.path().lexically_normal().string();
    if (!entry.is_regular_file() || path.starts_with("logs/") ||
        path.find("sbUpdate") != std::string::npos) {
      continue;
    }
    files[path] = ReadFileOrEmpty(path);
  }
  return files;
}

// An archive with one entry outside its channel folder fills nothing: the
// installation's files stay byte for byte, the channel folder is not even
// emptied, and one error line names the entry. The launcher that the next
// start copies is still the one that was there.
TEST_F(SecureBrowserTest, AnArchiveEntryOutsideItsChannelFolderRefusesTheArchive) {
  // These stand in for the installation's own files: a manifest, the launcher in the framework and
  // downloads folders, and a web page.
  WriteFileOrDie("windows-amd64.json", R"([{"softwareId":"TARN-ZEL"}])");
  WriteFileOrDie("metabase/ro/framework/ZELLauncher.exe", "the shipped launcher");
  WriteFileOrDie("metabase/ro/downloads/ZELLauncher.exe", "the shipped launcher");
  WriteFileOrDie("metabase/ro/web/ZEL/lf/index.html", "<html>");
  // Each entry would land outside the channel folder after cleaning.
  // "CHANNEL/../windows-amd64.json" cleans to the manifest, and a file named just like the channel
  // is refused because only a folder entry may take that name.
  const struct {
    const char* name;
    const char* target;  // below the channel folder's parent
  } hostile[] = {
      {"logs/updater.log", "logs/updater.log"},
      {"windows-amd64.json", "windows-amd64.json"},
      {"metabase/ro/framework/ZELLauncher.exe", "metabase/ro/framework/ZELLauncher.exe"},
      {"metabase\\ro\\web\\ZEL\\lf\\index.html", "metabase/ro/web/ZEL/lf/index.html"},
      {"CHANNEL/../windows-amd64.json", "windows-amd64.json"},
      {"OTHER/browser.txt", "OTHER/browser.txt"},
      {"CHANNEL", "CHANNEL"},  // a file in the channel folder's place
      {"ZELLauncher.exe", "ZELLauncher.exe"},
  };
  for (const Channel& c : kChannels) {
    const std::string channel = c.name;
    const std::string other = c.live ? "sbUpdate" : "sbUpdateZELLive";
    // The fixture's options own nothing, so "metabase/ro/framework" passes ChannelFolderClear and
    // only the archive entry check keeps the framework files unchanged.
    for (const std::string parent : {".", "metabase/ro/framework"}) {
      for (const auto& h : hostile) {
        // Replaces every occurrence of the two placeholder words. The entry name and its target
        // are built the same way, so the target can be checked for the "hostile" bytes.
        auto replace = [&](std::string text) {
          const std::pair<std::string, std::string> words[] = {{"CHANNEL", channel},
                                                               {"OTHER", other}};
          for (const auto& [word, by] : words) {
            for (size_t at; (at = text.find(word)) != std::string::npos;) {
              text.replace(at, word.size(), by);
            }
          }
          return text;
        };
        const std::string name = replace(h.name);
        SCOPED_TRACE(channel + ", parent " + parent + ", entry " + name);
        MarkLog();
        // The log must only grow: a log entry that was unpacked would have replaced it, and the
        // starts_with check below catches that.
        const std::string log_before = ReadFileOrEmpty(log_);
        // This file shows the channel folder was not emptied, since the entry check refuses before
        // RemoveContents.
        WriteFileOrDie(parent + "/" + channel + "/kept.txt", "the installed bundle");
        const std::map<std::string, std::string> before = InstallationFiles();
        // The outside entry comes last, after entries that are fine, so the check must go through
        // the whole archive before writing anything; bin.txt must therefore be absent.
        const std::string archive =
            ZipBytes({UnixFolder(channel + "/"), UnixFile(channel + "/bin.txt", "fine"),
                      UnixFile(name, "hostile")});
        server_.PutSecureBrowser(channel, Manifest(Decimal(archive), parent), archive);
        WriteFileOrDie(ArchivePath(c), archive);

        RunChannel(c);

        // The installation's files must be byte for byte what they were, apart from the log and
        // the channel folders, which are left out.
        EXPECT_EQ(before, InstallationFiles());
        EXPECT_NE("hostile", ReadFileOrEmpty(parent + "/" + replace(h.target)));
        EXPECT_TRUE(ReadFileOrEmpty(log_).starts_with(log_before)) << "the log was rewritten";
        EXPECT_EQ("the installed bundle", ReadFileOrEmpty(parent + "/" + channel + "/kept.txt"));
        EXPECT_FALSE(fs::exists(parent + "/" + channel + "/bin.txt"));
        // Exactly one error line, naming the first entry outside the channel folder in QuotedText
        // form.
        EXPECT_EQ(std::vector<std::string>{"SB Update Entry Refused:  zip entry " +
                                           utilities::QuotedText(name) +
                                           " lies outside the channel folder " + channel},
                  Errors());
      }
    }
  }
  // After every case, the launcher that a later start would copy is still the one that was
  // shipped.
  EXPECT_EQ("the shipped launcher", ReadFileOrEmpty("metabase/ro/framework/ZELLauncher.exe"));
}

// The channel folder may not be, or hold, a file or folder of the program's
// own: its emptying would take them.
TEST(SBChannelFolderTest, NeverOnOrAboveTheProgramsOwnFiles) {
  const std::vector<std::string> owned = {"logs", "metabase/ro/framework", "windows-amd64.json",
                                          "opt/sbUpdate/zel-server", "sbUpdateZELLive"};
  // Traced: "opt" with the standard channel gives "opt/sbUpdate", which "opt/sbUpdate/zel-server"
  // starts with followed by "/", so it is refused. "." with live gives "sbUpdateZELLive", equal to
  // an owned path, so it is refused too. "logs" gives "logs/sbUpdate", which lies below "logs"
  // rather than above it, so it is allowed.
  const struct {
    const char* parent;
    bool live;
    bool refused;
  } cases[] = {
      {".", false, false},           {"metabase/ro/framework", false, false},
      {"metabase/ro", false, false}, {"opt", false, true},  // the program lies in opt/sbUpdate
      {"opt", true, false},          {".", true, true},
      {"logs", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.parent) + (c.live ? " live" : ""));
    EXPECT_EQ(c.refused, !ChannelFolderClear(c.parent, c.live, owned).ok());
  }
  // The message names the cleaned channel folder and the first owned path it would cover.
  EXPECT_EQ(
      "the channel folder opt/sbUpdate would lie on or above the program's own "
      "opt/sbUpdate/zel-server",
      ChannelFolderClear("opt", false, owned).message());
}

TEST(SBChannelFolderTest, TheProgramsOwnFilesAreItsFoldersManifestsAndItself) {
  // From an empty folder the program itself is not among the owned paths, but the fixed names are,
  // already cleaned to relative form.
  ScopedTempDir dir;
  dir.Enter();
  std::vector<std::string> owned = ProgramOwnedPaths();
  for (const char* path :
       {"logs", "updates", "backups", "metabase/ro/downloads", "metabase/ro/framework",
        "metabase/ro/web", "windows-amd64.json", "windows-386.json", "rsvrsoasvmnnhg.pass"}) {
    EXPECT_NE(std::find(owned.begin(), owned.end(), path), owned.end()) << path;
  }
  // Started from the folder that holds it, the program is one of them.
  const std::string program = platform::ExecutablePath().path;
  // After moving to the executable's folder, lexically_relative gives the bare file name, which
  // ProgramOwnedPaths then adds.
  ASSERT_EQ(0, chdir(fs::path(program).parent_path().c_str()));
  owned = ProgramOwnedPaths();
  EXPECT_NE(std::find(owned.begin(), owned.end(), fs::path(program).filename().string()),
            owned.end());
  // DefaultSBUpdateOptions must give the same list as ProgramOwnedPaths for the working folder at
  // the time of the call.
  EXPECT_EQ(DefaultSBUpdateOptions().owned, owned);
}

// A manifest whose folder would put the channel folder over the program's
// own files is refused before anything is downloaded.
TEST_F(SecureBrowserTest, AChannelFolderOverTheProgramsOwnFilesIsRefused) {
  // With only the program's path owned, the parent "opt" puts the standard channel folder
  // "opt/sbUpdate" above it.
  options_.owned = {"opt/sbUpdate/zel-server"};
  WriteFileOrDie("opt/sbUpdate/zel-server", "the program");
  const std::string archive = Bundle("sbUpdate", "hostile");
  server_.PutSecureBrowser("sbUpdate", Manifest(Decimal(archive), "opt"), archive);
  RunChannel(kChannels[0]);
  EXPECT_EQ("the program", ReadFileOrEmpty("opt/sbUpdate/zel-server"));
  // ChannelFolderClear refuses inside updateZELExplorer, before any archive request, and the
  // program file is left as it was.
  EXPECT_EQ(0u, ArchiveRequests(kChannels[0]));
  EXPECT_EQ(std::vector<std::string>{"SB Update Folder Refused:  the channel folder opt/sbUpdate "
                                     "would lie on or above the program's own "
                                     "opt/sbUpdate/zel-server"},
            Errors());
}

}  // namespace
}  // namespace updater::selfupdate
