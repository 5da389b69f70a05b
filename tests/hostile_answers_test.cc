// Every reader of an answer from the network, run in a child process against
// a peer that never stops sending, sends a compressed bomb, or goes silent
// after a good answer: the child's peak resident memory stays small, nothing
// waits for the end of what it does not need, and what it reads is right.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/xxhash64.h"
#include "tests/hostile_peer.h"
#include "tests/log_lines.h"
#include "tests/test_support.h"

namespace {

using namespace std::chrono_literals;
using testing_support::HostileAnswer;
using testing_support::HostilePeer;

// This is 200 MiB, far below the 1 GiB that the bombs would unpack to if a reader held them whole.
constexpr size_t kPeakBound = size_t{200} << 20;
// 4194304 is 4 << 20, the size cap the readers report.
constexpr char kTooLarge[] = "the answer is larger than 4194304 bytes";
constexpr char kSBManifest[] = R"({"version":"7","hash":"4242","localParentPath":"bundles"})";
constexpr char kReleaseManifest[] =
    R"([{"softwareId":"TARN-Updater","hashChecksum":"1"},{"softwareId":"TARN-ZEL"}])";

// The readers of tests/programs/network_reader.cc.
namespace Reader {
// Each name is passed to network_reader as its first argument.
constexpr char kGateway[] = "gateway";
constexpr char kInfo[] = "info";
constexpr char kReleaseManifest[] = "release-manifest";
constexpr char kSBManifest[] = "sb-manifest";
constexpr char kStatus[] = "status";
constexpr char kReleaseImage[] = "release-image";
}  // namespace Reader

struct Outcome {
  size_t peak = 0;
  std::string did;
  std::vector<std::string> errors;  // the log's error lines
  std::chrono::milliseconds took{0};
};

// Runs the reader in a process of its own, in a fresh working folder that
// `prepare` may fill first; its peak memory and its time count from just
// before the reader.
Outcome RunReader(const std::string& reader, const std::string& base,
                  const std::function<void()>& prepare = {}) {
  testing_support::ScopedTempDir dir;
  dir.Enter();
  if (prepare) prepare();
  // The program's standard output is the peak memory, a newline, the elapsed milliseconds, a
  // newline, and then what the reader did.
  testing_support::RunResult run = testing_support::RunTestProgram("network_reader", {reader, base});
  Outcome outcome;
  EXPECT_EQ(run.exit_status, 0) << run.err;
  size_t peak_end = run.out.find('\n');
  // When a line is missing, the defaults are kept; a peak of 0 fails the first test's EXPECT_GT.
  if (peak_end == std::string::npos) return outcome;
  size_t took_end = run.out.find('\n', peak_end + 1);
  if (took_end == std::string::npos) return outcome;
  // For example, the output "12345678\n250\nhash=4242" gives peak 12345678, took 250 ms and did
  // "hash=4242".
  outcome.peak = std::stoull(run.out.substr(0, peak_end));
  outcome.took = std::chrono::milliseconds(std::stoll(run.out.substr(peak_end + 1, took_end - peak_end - 1)));
  outcome.did = run.out.substr(took_end + 1);
  // The log path is relative, and dir is still entered, so this reads the log of the child that
  // just ran.
  outcome.errors = testing_support::LoggedValues("logs/updater.log", "ERROR");
  return outcome;
}

// Extra headers are placed after Content-Type.
std::string JsonHead(const std::vector<std::string>& more = {}) {
  std::vector<std::string> headers = {"Content-Type: application/json"};
  headers.insert(headers.end(), more.begin(), more.end());
  return HostileAnswer::Head("200 OK", headers);
}

// The "~" marks the text as a substring to look for; ExpectDid strips it.
std::string Contains(const std::string& text) { return "~" + text; }

void ExpectDid(const std::string& expected, const std::string& did) {
  if (expected.starts_with("~")) {
    EXPECT_NE(did.find(expected.substr(1)), std::string::npos) << did;
  } else {
    EXPECT_EQ(expected, did);
  }
}

TEST(HostileAnswersTest, EndlessBodiesAndBombsAreCutOffWithinTheMemoryBound) {
  // A JSON string that is opened and never closed, so no parser can finish before the size cap.
  const HostileAnswer endless_string{JsonHead() + "[\"", "0123456789abcdef", false};
  // Only blanks, which are valid JSON whitespace, so only the size cap can stop the reader.
  const HostileAnswer endless_blanks{JsonHead(), "    ", false};
  // A text of a billion letters, and a billion zero bytes, in about 1 MB each.
  const std::string gzip_head = JsonHead({"Content-Encoding: gzip"});
  const HostileAnswer bomb{gzip_head + testing_support::GzipOf("[\"", 'a', size_t{1} << 30), "",
                           true};
  // Unpacked zero bytes are not JSON, so the info reader reports invalid input rather than the
  // cap.
  const HostileAnswer zeros{gzip_head + testing_support::GzipOfZeros(size_t{1} << 30), "", true};
  const struct {
    const char* name;
    const char* reader;
    HostileAnswer answer;
    std::string did;
    // The errors are matched one by one, in order, and their count must match exactly.
    std::vector<std::string> errors;  // "~": one line holding the text
  } cases[] = {
      {"gateway, endless",
       Reader::kGateway,
       endless_string,
       "api=http://updates.norb.example/api/",
       {Contains(kTooLarge)}},
      {"gateway, endless blanks",
       Reader::kGateway,
       endless_blanks,
       "api=http://updates.norb.example/api/",
       {Contains(kTooLarge)}},
      {"info, endless", Reader::kInfo, endless_string, Contains(kTooLarge), {}},
      {"info, a compressed bomb", Reader::kInfo, bomb, Contains(kTooLarge), {}},
      {"release manifest, endless",
       Reader::kReleaseManifest,
       endless_string,
       Contains(kTooLarge),
       {}},
      {"secure-browser manifest, endless",
       Reader::kSBManifest,
       endless_string,
       Contains(kTooLarge),
       {}},
      {"info, a bomb of zero bytes", Reader::kInfo, zeros, "invalid JSON input", {}},
      {"secure-browser manifest, a compressed bomb",
       Reader::kSBManifest,
       bomb,
       Contains(kTooLarge),
       {}},
      {"gateway, a bomb of zero bytes",
       Reader::kGateway,
       zeros,
       "api=http://updates.norb.example/api/",
       {"Error occured unmarshaling"}},
      {"status service, endless", Reader::kStatus, endless_string, "uploaded", {}},
      {"status service, a compressed bomb", Reader::kStatus, zeros, "uploaded", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostilePeer peer(c.answer);
    // Each case gets its own peer and its own fresh working folder.
    Outcome got = RunReader(c.reader, peer.Url(""));
    // A peak above zero shows that the child's output was parsed.
    EXPECT_GT(got.peak, 0u);
    EXPECT_LT(got.peak, kPeakBound);
    EXPECT_LT(got.took, 20s);
    ExpectDid(c.did, got.did);
    // ASSERT keeps the index below within bounds, and it ends the whole test at the first count
    // mismatch.
    ASSERT_EQ(got.errors.size(), c.errors.size()) << got.did;
    for (size_t i = 0; i < c.errors.size(); ++i) ExpectDid(c.errors[i], got.errors[i]);
  }
}

TEST(HostileAnswersTest, AReleaseImageThatUnpacksPastTheLargestIsRefused) {
  const std::string bomb = testing_support::GzipOfZeros(size_t{1} << 30);
  const struct {
    const char* name;
    std::string copy;
    std::string did;
  } cases[] = {
      {"a compressed bomb", bomb, "gzip: the data is larger than 536870912 bytes"},
      {"just past the largest", testing_support::GzipOfZeros((size_t{512} << 20) + 1),
       "gzip: the data is larger than 536870912 bytes"},
      {"a small image", testing_support::GzipOfZeros(3 << 20), "image of 3145728"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The manifest's own entry carries the checksum of the copy in the
    // downloads folder, so that copy is taken instead of a download.
    const std::string manifest = R"([{"softwareId":"TARN-Updater","hashChecksum":")" +
                                 std::to_string(platform::Xxh64(c.copy)) +
                                 R"(","downloadFilePath":"NA"}])";
    HostilePeer peer(HostileAnswer{JsonHead() + manifest});
    // prepare runs after the folder is entered, so its relative paths land in the child's working
    // folder.
    Outcome got = RunReader(Reader::kReleaseImage, peer.Url(""), [&] {
      std::filesystem::create_directories("metabase/ro/downloads");
      testing_support::WriteFileOrDie("metabase/ro/downloads/windows-amd64.gz", c.copy);
    });
    EXPECT_LT(got.peak, kPeakBound);
    EXPECT_EQ(c.did, got.did);
  }
}

TEST(HostileAnswersTest, AnswersAreTakenAtOnceWhateverFollowsThem) {
  // 512 MiB of blanks after the manifest, so the reader must stop at the end of the JSON value
  // rather than at the end of the body.
  const std::string blanks = testing_support::GzipOfTextAndBlanks(kSBManifest, size_t{512} << 20);
  const std::string release_blanks =
      testing_support::GzipOfTextAndBlanks(kReleaseManifest, size_t{512} << 20);
  const std::string info =
      R"({"Version":"2","Sha256":"47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="})";
  const struct {
    const char* name;
    const char* reader;
    HostileAnswer answer;
    std::string did;
  } cases[] = {
      {"secure-browser manifest, then silence",
       Reader::kSBManifest,
       {JsonHead() + kSBManifest, "", true},
       "hash=4242"},
      {"secure-browser manifest, then 512 MiB of blanks, compressed",
       Reader::kSBManifest,
       {JsonHead({"Content-Encoding: gzip"}) + blanks, "", true},
       "hash=4242"},
      {"secure-browser manifest, then endless blanks",
       Reader::kSBManifest,
       {JsonHead() + kSBManifest, "  ", false},
       "hash=4242"},
      {"release manifest, then silence",
       Reader::kReleaseManifest,
       {JsonHead() + kReleaseManifest, "", true},
       std::string("stored=") + kReleaseManifest},
      {"release manifest, then 512 MiB of blanks, compressed",
       Reader::kReleaseManifest,
       {JsonHead({"Content-Encoding: gzip"}) + release_blanks, "", true},
       std::string("stored=") + kReleaseManifest},
      {"info, then silence", Reader::kInfo, {JsonHead() + info, "", true}, "version=2"},
      {"status service, headers and then silence",
       Reader::kStatus,
       {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", "", true},
       "uploaded"},
      {"status service, a slow body",
       Reader::kStatus,
       {"HTTP/1.1 500 Oops\r\nContent-Length: 1000\r\n\r\nslow", "", true},
       "uploaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostilePeer peer(c.answer);
    Outcome got = RunReader(c.reader, peer.Url(""));
    EXPECT_LT(got.peak, kPeakBound);
    EXPECT_LT(got.took, 20s) << "it waited for what follows the answer";
    EXPECT_EQ(c.did, got.did);
    // Good answers followed by junk or silence must log no error lines.
    EXPECT_EQ(got.errors, std::vector<std::string>{});
  }
}

}  // namespace
