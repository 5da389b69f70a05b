/*
 * Tests for DownloadFile and its backup helpers. Each fixture test runs inside its own temporary
 * directory, logs to "logs/updater.log" there, and answers requests from a local server with
 * scripted answers. The server records every request, so tests can count attempts, read query
 * strings and headers, and look at the destination and backup files while a request is in
 * progress. The sleep hook is swapped for a recorder, so pauses between attempts are counted
 * rather than waited. Lines() reads the JSON log back, so tests can compare the exact error and
 * info messages.
 */
#include "plinthkit/downloadhelper/download_helper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/xxhash64.h"
#include "plinthkit/logginghelper/logging_helper.h"
#include "tests/fake_update_server.h"
#include "tests/raw_http_capture.h"
#include "tests/test_support.h"

namespace plinthkit::downloadhelper {
namespace {

using testing_support::Answer;
using testing_support::FakeUpdateServer;
using testing_support::ReadFileOrEmpty;
using testing_support::RecordedRequest;
using testing_support::ScopedTempDir;
using testing_support::WriteFileOrDie;
namespace fs = std::filesystem;

// A relative path, so the request path on the local server stays the same across tests.
constexpr char kPath[] = "/bin/TARNUpdate/2.0/windows-amd64.gz";
// Relative to the temporary directory that SetUp enters, so every file the download makes stays
// inside it.
constexpr char kDestination[] = "metabase/ro/downloads/windows-amd64.gz";
// What BackupPath gives for kDestination: "_backup" goes before the ".gz" extension, as the
// BackupPath cases below expect.
constexpr char kBackup[] = "metabase/ro/downloads/windows-amd64_backup.gz";

// One log record split into its level and the bracketed part of its message.
struct LogLine {
  std::string level;
  std::string values;  // the text between the brackets
};

class DownloadFileTest : public ::testing::Test {
 protected:
  // Entering the directory comes first, so the log path and every relative path in the tests
  // resolve inside it. Short timeouts keep the broken-transfer cases well under their 30 s bound.
  void SetUp() override {
    dir_.Enter();
    logginghelper::Init(dir_.path() + "/logs/updater.log", true, 0, 100, 0, true);
    options_.limits.connect_timeout = std::chrono::seconds(5);
    options_.limits.low_speed_time = std::chrono::seconds(1);
    // Records each pause instead of sleeping, so ten failed attempts take no real time. A test
    // that sets this to nullptr gets real pauses.
    options_.sleep = [this](std::chrono::milliseconds pause) { pauses_.push_back(pause); };
  }

  // With the default token "NA" no Authorization header is sent, and the default of 10 attempts
  // matches the count the not-found test expects.
  DownloadResult Download(const std::string& token = "NA", int attempts = 10) {
    return DownloadFile(server_.Url(kPath), kDestination, token, attempts, options_);
  }

  // Each log line is a JSON object with the level under "L" and the message under "M". Values are
  // the characters after the first '[', up to but not including the final character, which is
  // taken to be the closing bracket.
  std::vector<LogLine> Lines() const {
    std::vector<LogLine> lines;
    std::ifstream in(dir_.path() + "/logs/updater.log");
    for (std::string text; std::getline(in, text);) {
      auto json = nlohmann::json::parse(text);
      std::string message = json["M"];
      size_t open = message.find('[');
      lines.push_back({json["L"], message.substr(open + 1, message.size() - open - 2)});
    }
    return lines;
  }

  // Only the ERROR messages, in log order. Tests often read the last one ("Download failed.") or
  // the one before it (the reason for the last attempt).
  std::vector<std::string> ErrorLines() const {
    std::vector<std::string> errors;
    for (const auto& line : Lines()) {
      if (line.level == "ERROR") errors.push_back(line.values);
    }
    return errors;
  }

  ScopedTempDir dir_;
  FakeUpdateServer server_;
  DownloadOptions options_;
  // One entry per pause the download asked for, in order.
  std::vector<std::chrono::milliseconds> pauses_;
};

// Zero and negative attempt counts send nothing, but they still fail with the not-found message
// and log "Download failed.". Each request is followed by one 200 ms pause, the last one included.
TEST_F(DownloadFileTest, AttemptCountBoundsRequestsAndPauses) {
  static const struct {
    int attempts;
    size_t requests;
  } cases[] = {{10, 10}, {1, 1}, {0, 0}, {-1, 0}};
  server_.SetAnswer(kPath, Answer::Status(404));
  for (const auto& c : cases) {
    WriteFileOrDie(kDestination, "previous");
    // Gives the file an old, fixed modification time, so the check below can show that a call
    // sending no request leaves the file untouched.
    fs::last_write_time(kDestination, fs::file_time_type(std::chrono::hours(24 * 365 * 30)));
    auto written_before = fs::last_write_time(kDestination);
    size_t before = server_.Requests().size();
    pauses_.clear();

    auto [success, err] = Download("NA", c.attempts);

    EXPECT_FALSE(success);
    EXPECT_EQ("File not found on cloud", err.message());
    // Counted as a difference, because the server's request list grows across the loop's cases.
    EXPECT_EQ(c.requests, server_.Requests().size() - before) << c.attempts;
    // Ten attempts give ten 200 ms entries: a pause also follows the final failure.
    EXPECT_EQ(std::vector<std::chrono::milliseconds>(c.requests, std::chrono::milliseconds(200)),
              pauses_);
    EXPECT_EQ("previous", ReadFileOrEmpty(kDestination));
    EXPECT_FALSE(fs::exists(kBackup));
    if (c.requests == 0) {
      EXPECT_EQ(written_before, fs::last_write_time(kDestination));
    }
    EXPECT_EQ("Download failed.", ErrorLines().back());
  }
}

// With the real sleep, two failed attempts take at least 2 × 200 ms = 400 ms.
TEST_F(DownloadFileTest, RealPauseFollowsEachFailedAttempt) {
  server_.SetAnswer(kPath, Answer::Status(404));
  options_.sleep = nullptr;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Download("NA", 2).success);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
}

// A 404 on every attempt leaves the old file in place, with no backup left behind.
TEST_F(DownloadFileTest, NotFoundOnEveryAttemptKeepsThePreviousFile) {
  WriteFileOrDie(kDestination, "previous release");
  server_.SetAnswer(kPath, Answer::Status(404));

  auto [success, err] = Download();

  EXPECT_FALSE(success);
  EXPECT_EQ("File not found on cloud", err.message());
  EXPECT_EQ(10u, server_.Requests(kPath).size());
  EXPECT_EQ(10u, pauses_.size());
  EXPECT_EQ("previous release", ReadFileOrEmpty(kDestination));
  EXPECT_FALSE(fs::exists(kBackup));
  // Ten per-attempt messages (with two spaces after the colon), then the one summary line.
  std::vector<std::string> want(10, "Download failed:  server returned 404 Not Found");
  want.push_back("Download failed.");
  EXPECT_EQ(want, ErrorLines());
}

// Each call adds one "tarnCacheBurst" parameter: a nanosecond count taken no earlier than the
// call. All of a call's attempts repeat the same value, and the next call uses a new one.
TEST_F(DownloadFileTest, CacheBurstQueryIsOneCountPerCall) {
  static const struct {
    std::string path_and_query;
    std::string query_before;
  } cases[] = {
      {"/f", ""},
      {"/f?a=b", "a=b&"},
      {"/f?", "&"},
  };
  // Status 500 on every attempt, so each call makes exactly three requests, which the test then
  // reads.
  server_.SetAnswer("/f", Answer::Status(500));
  for (const auto& c : cases) {
    size_t before = server_.Requests().size();
    auto first_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    DownloadFile(server_.Url(c.path_and_query), "f", "NA", 3, options_);
    auto requests = server_.Requests();
    ASSERT_EQ(before + 3, requests.size());
    std::string query = requests[before].query;
    // The new parameter is added after any existing query, with "&" as the joiner. "/f?a=b" is
    // expected to give "a=b&tarnCacheBurst=<n>", and "/f?" gives "&tarnCacheBurst=<n>".
    ASSERT_EQ(0u, query.rfind(c.query_before + "tarnCacheBurst=", 0)) << query;
    // 15 is the length of "tarnCacheBurst=", so count is just the number.
    std::string count = query.substr(c.query_before.size() + 15);
    ASSERT_FALSE(count.empty());
    ASSERT_EQ(std::string::npos, count.find_first_not_of("0123456789")) << count;
    EXPECT_GE(std::stoll(count), first_ns);
    EXPECT_EQ(query, requests[before + 1].query);
    EXPECT_EQ(query, requests[before + 2].query);
    if (before > 0) {
      // The previous case's call made the request just before, so a new count per call shows here
      // as a different query.
      EXPECT_NE(requests[before - 1].query, query);
    }
  }
}

// Every refused call returns before any request, pause or file change. Only a lowercase "http"
// prefix is accepted. An empty destination gets the same refusal message, and a directory
// destination is reported by its cleaned path.
TEST_F(DownloadFileTest, RefusalsTouchNothingAndSendNothing) {
  WriteFileOrDie("existing", "keep");
  fs::create_directories("folder");
  const std::string refused =
      "Either Source/Destination url is empty or source url does not start with 'http'";
  static const struct {
    std::string url;
    std::string destination;
    std::string error;
  } cases[] = {
      {"", "existing", refused},
      {"ftp://127.0.0.1/f", "existing", refused},
      {"HTTP://127.0.0.1/f", "existing", refused},
      {"htt", "existing", refused},
      {"@server@/f", "", refused},
      {"@server@/f", "folder", "destination path must be a file path, got directory : folder"},
      {"@server@/f", ".\\folder\\",
       "destination path must be a file path, got directory : folder/"},
  };
  for (const auto& c : cases) {
    std::string url = c.url;
    // "@server@" is 8 characters, so the remainder becomes a path on the local server.
    if (url.starts_with("@server@")) url = server_.Url(url.substr(8));
    auto [success, err] = DownloadFile(url, c.destination, "NA", 10, options_);
    EXPECT_FALSE(success);
    EXPECT_EQ(c.error, err.message()) << c.url << " " << c.destination;
  }
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_TRUE(pauses_.empty());
  EXPECT_EQ("keep", ReadFileOrEmpty("existing"));
  EXPECT_TRUE(fs::is_directory("folder"));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(".")) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  // Only the two prepared entries and the log directory remain, so no backup or temporary file was
  // made.
  EXPECT_EQ((std::vector<std::string>{"existing", "folder", "logs"}), names);
}

// "http//" starts with "http", so it passes the prefix check. It then fails without a counted
// attempt (no pause), and the error differs from the not-found message.
TEST_F(DownloadFileTest, UnparsableUrlFailsWithoutAnAttempt) {
  WriteFileOrDie("existing", "keep");
  auto [success, err] = DownloadFile("http//127.0.0.1/f", "existing", "NA", 10, options_);
  EXPECT_FALSE(success);
  EXPECT_FALSE(err.ok());
  EXPECT_NE("File not found on cloud", err.message());
  EXPECT_TRUE(pauses_.empty());
  EXPECT_EQ("keep", ReadFileOrEmpty("existing"));
  EXPECT_FALSE(fs::exists("existing_backup"));
}

// "https" passes the same prefix check as "http".
TEST_F(DownloadFileTest, HttpsUrlsPassTheRefusal) {
  // The fake speaks plain HTTP, so the handshake fails; what matters is that
  // the call got as far as an attempt.
  auto [success, err] = DownloadFile("https://127.0.0.1:" + std::to_string(server_.port()) + "/f",
                                     "f", "NA", 1, options_);
  EXPECT_FALSE(success);
  EXPECT_EQ("File not found on cloud", err.message());
  EXPECT_EQ(1u, pauses_.size());
}

// Only the exact text "NA" suppresses the header: "na" is sent like any other token, and the value
// is sent unchanged.
TEST_F(DownloadFileTest, TokenIsSentAsItIsUnlessNA) {
  static const struct {
    std::string token;
    bool sent;
  } cases[] = {{"NA", false}, {"na", true}, {"s3cr3t-token-value", true}, {"Bearer abc", true}};
  server_.PutFile(kPath, std::string(100, 'x'));
  for (const auto& c : cases) {
    ASSERT_TRUE(Download(c.token).success);
    RecordedRequest request = server_.Requests().back();
    EXPECT_EQ(c.sent, request.HasHeader("Authorization")) << c.token;
    if (c.sent) {
      EXPECT_EQ(c.token, request.Header("Authorization"));
    }
  }
  // The token value is expected nowhere in the log file.
  EXPECT_EQ(std::string::npos,
            ReadFileOrEmpty(dir_.path() + "/logs/updater.log").find("s3cr3t-token-value"));
}

// An empty token is not treated like "NA": the header is still sent, with an empty value.
TEST_F(DownloadFileTest, EmptyTokenIsSentAsAnEmptyHeader) {
  testing_support::RawHttpCapture capture(std::string(50, 'y'));
  auto [success, err] = DownloadFile(capture.Url("/f"), "f", "", 1, options_);
  EXPECT_TRUE(success) << err.message();
  ASSERT_EQ(1u, capture.Requests().size());
  EXPECT_TRUE(capture.Requests()[0].HasHeader("Authorization"));
  EXPECT_EQ("", capture.Requests()[0].Header("Authorization"));
}

// A body of exactly 36 bytes is compared by checksum with options_.not_found_checksum. A match
// counts as a not-found attempt, while any other length, or another checksum, is saved as the
// download.
TEST_F(DownloadFileTest, ShortBodiesAndTheNotFoundSignature) {
  const std::string signature_body = FakeUpdateServer::kNotFoundBody;
  ASSERT_EQ(36u, signature_body.size());
  const std::string long_body = signature_body + "!";
  // The real not-found answer's bytes are not known here: the fake's own
  // short body stands in for it, and the test hands the helper that body's
  // checksum in place of the real one.
  static const struct {
    std::string body;
    bool use_signature_of_body;
    bool success;
  } cases[] = {
      {signature_body, true, false},
      {signature_body, false, true},  // 36 bytes with another checksum
      {long_body, true, true},        // 37 bytes are never checksummed
      {"", false, true},
  };
  for (const auto& c : cases) {
    WriteFileOrDie(kDestination, "previous");
    server_.SetAnswer(kPath, Answer::Body(c.body));
    options_.not_found_checksum =
        c.use_signature_of_body ? platform::Xxh64(c.body) : kNotFoundBodyChecksum;
    auto [success, err] = Download("NA", 1);
    EXPECT_EQ(c.success, success) << c.body;
    if (c.success) {
      EXPECT_TRUE(err.ok());
      EXPECT_TRUE(ReadFileOrEmpty(kDestination) == c.body);
      EXPECT_TRUE(fs::is_regular_file(kDestination));
    } else {
      EXPECT_EQ("File not found on cloud", err.message());
      EXPECT_EQ("previous", ReadFileOrEmpty(kDestination));
      auto errors = ErrorLines();
      ASSERT_GE(errors.size(), 2u);
      // The second-to-last error line is the attempt's reason, which here is "<nil>" because the
      // transfer itself succeeded.
      EXPECT_EQ("Download failed:  <nil>", errors[errors.size() - 2]);
    }
    EXPECT_FALSE(fs::exists(kBackup));
  }
}

// Only 206 succeeds among these statuses. 204 and 201 fail like a 404, and the file the client
// wrote is removed.
TEST_F(DownloadFileTest, OtherSuccessStatusesFail) {
  static const struct {
    int status;
    bool success;
  } cases[] = {{204, false}, {201, false}, {206, true}};
  for (const auto& c : cases) {
    // No destination exists beforehand, so a failure must leave nothing at the path.
    fs::remove(kDestination);
    Answer answer = Answer::Body(c.status == 204 ? "" : std::string(40, 'z'));
    answer.status = c.status;
    server_.SetAnswer(kPath, answer);
    auto [success, err] = Download("NA", 1);
    EXPECT_EQ(c.success, success) << c.status;
    if (!c.success) {
      EXPECT_EQ("File not found on cloud", err.message());
      auto errors = ErrorLines();
      EXPECT_EQ("Download failed.", errors[errors.size() - 2]);
      EXPECT_FALSE(fs::exists(kDestination)) << "what the client wrote is deleted";
    }
  }
}

// While the request is in flight, the destination is absent and the old content sits at the backup
// path. After success the backup is gone and no pause was taken.
TEST_F(DownloadFileTest, ReplacesThePreviousFileKeepingItAsideMeanwhile) {
  WriteFileOrDie(kDestination, "previous");
  std::string body(5000, 'n');
  server_.PutFile(kPath, body);
  std::vector<std::pair<bool, std::string>> during;
  server_.OnRequest([&](const RecordedRequest&) {
    during.emplace_back(fs::exists(kDestination), ReadFileOrEmpty(kBackup));
  });

  auto [success, err] = Download();

  EXPECT_TRUE(success);
  EXPECT_TRUE(err.ok());
  ASSERT_EQ(1u, during.size());
  EXPECT_FALSE(during[0].first);
  EXPECT_EQ("previous", during[0].second);
  EXPECT_EQ(body, ReadFileOrEmpty(kDestination));
  EXPECT_FALSE(fs::exists(kBackup));
  EXPECT_TRUE(pauses_.empty());
}

// With no Last-Modified header, parsing the empty date fails and is logged twice (alone, then with
// the file name), but the download still succeeds.
TEST_F(DownloadFileTest, MissingLastModifiedIsLoggedButSucceeds) {
  server_.PutFile(kPath, std::string(64, 'm'));
  auto [success, err] = Download();
  EXPECT_TRUE(success);
  EXPECT_TRUE(err.ok());
  const std::string parse_error =
      "parsing time \"\": not an HTTP date of the form \"Mon, 02 Jan 2006 15:04:05 GMT\"";
  EXPECT_EQ((std::vector<std::string>{parse_error,
                                      std::string("Error while changing timestamp for file :  ") +
                                          kDestination + "  :  " + parse_error}),
            ErrorLines());
}

// Dates beyond a nanosecond clock's 1677-2262 are dates like any other: the
// file gets the time its file system stores for that second, as a file given
// that time directly does (the very second where file times are 64-bit
// seconds, as here for 2300; the nearest one a narrower file system holds).
TEST_F(DownloadFileTest, LastModifiedOutsideANanosecondClockSetsTheFileTimes) {
  // Seconds since the epoch for each date. The 2300 value is expected exactly, the others only as
  // the file system rounds them.
  struct {
    const char* date;
    int64_t seconds;
  } cases[] = {
      {"Mon, 01 Jan 2300 00:00:00 GMT", 10413792000},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      {"Sat, 01 Jan 1600 00:00:00 GMT", -11676096000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    WriteFileOrDie(kDestination, "previous");
    server_.PutFile(kPath, std::string(64, 'm'));
    Answer answer;
    answer.last_modified = c.date;
    server_.SetAnswer(kPath, answer);
    // Only log lines added by this iteration's download are checked.
    const size_t lines_before = Lines().size();

    auto [success, err] = Download();

    EXPECT_TRUE(success);
    EXPECT_TRUE(err.ok()) << err.message();
    struct stat st;  // before the read below, which may move the access time
    ASSERT_EQ(0, stat(kDestination, &st));
    EXPECT_EQ(std::string(64, 'm'), ReadFileOrEmpty(kDestination));
    EXPECT_FALSE(fs::exists(kBackup));
    EXPECT_TRUE(ErrorLines().empty());
    const std::vector<LogLine> lines = Lines();
    std::vector<std::string> info;
    for (size_t i = lines_before; i < lines.size(); ++i) {
      if (lines[i].level == "INFO") info.push_back(lines[i].values);
    }
    // The second of the two info lines gives the parsed time in local form.
    ASSERT_EQ(2u, info.size());
    EXPECT_EQ("Local Time: " + logginghelper::TimeForm(
                                   std::chrono::sys_seconds(std::chrono::seconds(c.seconds))),
              info[1]);
    // A file given the same time directly shows what this file system stores for that second, so
    // the comparison holds where it cannot store the exact value.
    WriteFileOrDie("probe", "");
    struct timespec times[2] = {{static_cast<time_t>(c.seconds), 0},
                                {static_cast<time_t>(c.seconds), 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, "probe", times, 0));
    struct stat probe;
    ASSERT_EQ(0, stat("probe", &probe));
    EXPECT_EQ(probe.st_mtim.tv_sec, st.st_mtim.tv_sec);
    EXPECT_EQ(probe.st_atim.tv_sec, st.st_atim.tv_sec);
    // Only 2300 is checked to the exact second.
    if (c.seconds == 10413792000) {
      EXPECT_EQ(c.seconds, st.st_mtim.tv_sec);
    }
  }
}

// "Tue, 02 Jan 2024 03:04:05 GMT" is 1704164645 seconds after the epoch, with zero nanoseconds.
// Both the access time and the modification time are set to it.
TEST_F(DownloadFileTest, LastModifiedSetsBothFileTimes) {
  WriteFileOrDie(kDestination, "previous");
  server_.PutFile(kPath, std::string(64, 'm'));
  Answer answer;
  answer.last_modified = "Tue, 02 Jan 2024 03:04:05 GMT";
  server_.SetAnswer(kPath, answer);

  auto [success, err] = Download();

  ASSERT_TRUE(success);
  struct stat st;
  ASSERT_EQ(0, stat(kDestination, &st));
  EXPECT_EQ(1704164645, st.st_mtim.tv_sec);
  EXPECT_EQ(1704164645, st.st_atim.tv_sec);
  EXPECT_EQ(0, st.st_mtim.tv_nsec);
  EXPECT_FALSE(fs::exists(kBackup));
  EXPECT_TRUE(ErrorLines().empty());
  std::vector<std::string> info;
  for (const auto& line : Lines()) {
    if (line.level == "INFO") info.push_back(line.values);
  }
  ASSERT_EQ(2u, info.size());
  EXPECT_EQ("Header Time: Tue, 02 Jan 2024 03:04:05 GMT", info[0]);
  EXPECT_EQ(
      "Local Time: " + logginghelper::TimeForm(std::chrono::system_clock::from_time_t(1704164645)),
      info[1]);
}

// A backup with no destination is moved to the destination before the first request and moved back
// to the backup path for the second one.
TEST_F(DownloadFileTest, LeftoverBackupWithoutDestination) {
  // All attempts fail: the leftover ends at the destination, having gone
  // back to the backup path for the second attempt.
  WriteFileOrDie(kBackup, "leftover");
  server_.SetAnswer(kPath, Answer::Status(404));
  std::vector<std::pair<bool, std::string>> during;
  server_.OnRequest([&](const RecordedRequest&) {
    during.emplace_back(fs::exists(kDestination), ReadFileOrEmpty(kBackup));
  });
  EXPECT_FALSE(Download("NA", 2).success);
  ASSERT_EQ(2u, during.size());
  EXPECT_EQ(std::make_pair(false, std::string("leftover")), during[0]);
  EXPECT_EQ(std::make_pair(false, std::string("leftover")), during[1]);
  EXPECT_EQ("leftover", ReadFileOrEmpty(kDestination));
  EXPECT_FALSE(fs::exists(kBackup));

  // A successful call deletes it.
  fs::rename(kDestination, kBackup);
  server_.OnRequest(nullptr);
  server_.ClearAnswers(kPath);
  server_.PutFile(kPath, std::string(100, 'n'));
  EXPECT_TRUE(Download().success);
  EXPECT_EQ(std::string(100, 'n'), ReadFileOrEmpty(kDestination));
  EXPECT_FALSE(fs::exists(kBackup));
}

// Each broken transfer is a failed attempt. The 1 s low-speed limit from SetUp ends a stall, and
// after the last attempt the old file is back in place.
TEST_F(DownloadFileTest, BrokenTransfersAreFailedAttemptsAndThePreviousFileComesBack) {
  Answer cut = Answer::Body(std::string(100000, 'c'));
  cut.kind = Answer::Kind::kCutShort;
  cut.sent_bytes = 30000;
  Answer stall = Answer::Body(std::string(100000, 's'));
  stall.kind = Answer::Kind::kStallMidBody;
  stall.sent_bytes = 30000;
  Answer silent;
  silent.kind = Answer::Kind::kNoAnswer;
  for (const Answer& answer : {cut, stall, silent}) {
    WriteFileOrDie(kDestination, "previous");
    server_.SetAnswer(kPath, answer);
    auto start = std::chrono::steady_clock::now();
    auto [success, err] = Download("NA", 2);
    EXPECT_FALSE(success);
    EXPECT_EQ("File not found on cloud", err.message());
    // Two attempts within the 1 s stall bound and libcurl's few seconds of
    // averaging, against a server that would stall for ten minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ("previous", ReadFileOrEmpty(kDestination));
    EXPECT_FALSE(fs::exists(kBackup));
    auto errors = ErrorLines();
    ASSERT_GE(errors.size(), 3u);
    // Per-attempt reasons for transport failures start with 'Get "'.
    EXPECT_EQ(0u, errors[errors.size() - 2].rfind("Download failed:  Get \"", 0))
        << errors[errors.size() - 2];
  }
}

// After a cut-short first attempt, the second request still finds the original content at the
// backup path, not the partial body, and one pause separates the two attempts.
TEST_F(DownloadFileTest, FailedAttemptThenSuccess) {
  WriteFileOrDie(kDestination, "previous");
  Answer cut = Answer::Body(std::string(100000, 'c'));
  cut.kind = Answer::Kind::kCutShort;
  cut.sent_bytes = 1000;
  server_.SetAnswers(kPath, {cut, Answer::Body(std::string(100000, 'w'))});
  std::vector<std::pair<bool, std::string>> during;
  server_.OnRequest([&](const RecordedRequest&) {
    during.emplace_back(fs::exists(kDestination), ReadFileOrEmpty(kBackup));
  });
  auto [success, err] = Download();
  EXPECT_TRUE(success);
  ASSERT_EQ(2u, during.size());
  EXPECT_EQ(std::make_pair(false, std::string("previous")), during[1]);
  EXPECT_EQ(std::string(100000, 'w'), ReadFileOrEmpty(kDestination));
  EXPECT_EQ(1u, pauses_.size());
}

// The cases expect "_backup" plus the last extension to replace every occurrence of that extension
// in the name: "data.gzip.gz" loses both ".gz" to give "dataip_backup.gz", and a name with no dot
// just gets "_backup".
TEST(BackupPathTest, NamesFollowTheBackupRule) {
  static const struct {
    std::string path;
    std::string backup;
  } cases[] = {
      {"windows-amd64.gz", "windows-amd64_backup.gz"},
      {"sbUpdate.zip", "sbUpdate_backup.zip"},
      {"app.tar.gz", "app.tar_backup.gz"},
      {"a.gz.gz", "a_backup.gz"},
      {"data.gzip.gz", "dataip_backup.gz"},
      {"name.", "name_backup."},
      {".hidden", "_backup.hidden"},
      {"README", "README_backup"},
      {"metabase/ro/downloads/windows-amd64.gz", "metabase/ro/downloads/windows-amd64_backup.gz"},
      {"/abs/dir.d/file", "/abs/dir.d/file_backup"},
      {"C:/x/a.zip", "C:/x/a_backup.zip"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.backup, BackupPath(c.path)) << c.path;
}

// With no file present, each helper returns no error and creates nothing, not even the directory.
// BackupFile overwrites an older backup, RestoreBackup replaces a partial file, and DeleteBackup
// leaves the main file alone.
TEST(BackupFileTest, BackupRestoreAndDeleteMoveTheRightFiles) {
  ScopedTempDir dir;
  dir.Enter();
  // Nothing there: no error, nothing made.
  EXPECT_TRUE(BackupFile("d/data.gzip.gz").ok());
  EXPECT_TRUE(RestoreBackup("d/data.gzip.gz").ok());
  EXPECT_TRUE(DeleteBackup("d/data.gzip.gz").ok());
  EXPECT_FALSE(fs::exists("d"));

  WriteFileOrDie("d/data.gzip.gz", "first");
  WriteFileOrDie("d/dataip_backup.gz", "older backup");
  EXPECT_TRUE(BackupFile("d/data.gzip.gz").ok());
  EXPECT_FALSE(fs::exists("d/data.gzip.gz"));
  EXPECT_EQ("first", ReadFileOrEmpty("d/dataip_backup.gz"));

  WriteFileOrDie("d/data.gzip.gz", "partial");
  EXPECT_TRUE(RestoreBackup("d/data.gzip.gz").ok());
  EXPECT_EQ("first", ReadFileOrEmpty("d/data.gzip.gz"));
  EXPECT_FALSE(fs::exists("d/dataip_backup.gz"));

  WriteFileOrDie("d/dataip_backup.gz", "stale");
  EXPECT_TRUE(DeleteBackup("d/data.gzip.gz").ok());
  EXPECT_FALSE(fs::exists("d/dataip_backup.gz"));
  EXPECT_EQ("first", ReadFileOrEmpty("d/data.gzip.gz"));
}

// When the file at the path cannot be removed, the error names the failed remove and the backup is
// left where it was.
TEST(RestoreBackupTest, AFileThatCannotBeDeletedKeepsTheBackup) {
  ScopedTempDir dir;
  dir.Enter();
  // A non-empty folder at the path cannot be deleted.
  WriteFileOrDie("x.gz/inside", "");
  WriteFileOrDie("x_backup.gz", "backup");
  Error err = RestoreBackup("x.gz");
  EXPECT_EQ("remove x.gz: Directory not empty", err.message());
  EXPECT_EQ("backup", ReadFileOrEmpty("x_backup.gz"));
}

}  // namespace
}  // namespace plinthkit::downloadhelper
