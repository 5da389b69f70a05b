// Every reader of an answer from the network, run in a child process against
// a peer that never stops sending, sends a compressed bomb, or goes silent
// after a good answer: the child's peak resident memory stays small, nothing
// waits for the end of what it does not need, and what it reads is right.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "platform/xxhash64.h"
#include "tests/hostile_peer.h"
#include "tests/log_lines.h"
#include "tests/test_support.h"
#include "updater/selfupdate/center_directory.h"
#include "updater/selfupdate/release_download.h"
#include "updater/selfupdate/secure_browser.h"
#include "updater/selfupdate/update_cycle.h"
#include "updater/selfupdate/updater.h"
#include "updater/selfupdate/version_check.h"
#include "updater/service_addresses.h"

namespace {

using namespace std::chrono_literals;
using namespace updater;
using namespace updater::selfupdate;
using testing_support::HostileAnswer;
using testing_support::HostilePeer;

constexpr size_t kPeakBound = size_t{200} << 20;
constexpr char kTooLarge[] = "the answer is larger than 4194304 bytes";
constexpr char kSBManifest[] = R"({"version":"7","hash":"4242","localParentPath":"bundles"})";
constexpr char kReleaseManifest[] =
    R"([{"softwareId":"TARN-Updater","hashChecksum":"1"},{"softwareId":"TARN-ZEL"}])";

enum class Reader { kGateway, kInfo, kReleaseManifest, kSBManifest, kStatus, kReleaseImage };

// Runs `reader` against `url` and says what it did, in one line.
std::string Read(Reader reader, const std::string& base) {
  switch (reader) {
    case Reader::kGateway: {
      UpdateGatewayURL = base + "/o/updater/updatergateway";
      setCenterSpecificUpdaterURLs("1234");
      return "api=" + UpdaterApiURL;
    }
    case Reader::kInfo: {
      Updater u;
      u.ApiURL = base + "/api/";
      u.CmdName = "TARNUpdate";
      Error err = fetchInfo(u);
      return err.ok() ? "version=" + u.Info.Version : err.message();
    }
    case Reader::kReleaseManifest: {
      ManifestDownload got = downloadUpdateHashJSON(base + "/bin/TARNUpdate/2/windows-amd64.json",
                                                    "windows-amd64.json");
      return got.stored ? "stored=" + testing_support::ReadFileOrEmpty("windows-amd64.json")
                        : got.err.message();
    }
    case Reader::kSBManifest: {
      SBUpdateResult got = downloadUpdateSBJSON(base + "/sbUpdate/sbUpdate.json", {});
      return got.err.ok() ? "hash=" + got.hash : got.err.message();
    }
    case Reader::kStatus: {
      UpdateStatusURL = base + "/o/updatestatus/upload";
      Updater u;
      u.Info.Version = "2";
      CycleSteps steps;
      steps.centerDirectory = [] {
        return CenterDirectory{"cc_1234", "metabase/ro/cc_1234", true};
      };
      return uploadUpdateStatus(u, steps) ? "uploaded" : "not uploaded";
    }
    case Reader::kReleaseImage: {
      Updater u;
      u.BinURL = base + "/bin/";
      u.CmdName = "TARNUpdate";
      u.Info.Version = "2";
      ReleaseSteps steps;
      steps.executable_folder = ".";
      BinResult got = fetchBin(u, steps);
      return got.err.ok() ? "image of " + std::to_string(got.bytes.size()) : got.err.message();
    }
  }
  return "";
}

struct Outcome {
  size_t peak = 0;
  std::string did;
  std::vector<std::string> errors;  // the log's error lines
  std::chrono::milliseconds took{0};
};

// Runs the reader in a child, in a fresh working folder that `prepare` may
// fill first; the child's peak memory counts from just before the reader.
Outcome RunReader(Reader reader, const std::string& base,
                  const std::function<void()>& prepare = {}) {
  testing_support::ScopedTempDir dir;
  dir.Enter();
  if (prepare) prepare();
  auto start = std::chrono::steady_clock::now();
  testing_support::RunResult run = testing_support::RunInChild(
      [&] {
        testing_support::LogToFile("logs/updater.log");
        testing_support::ResetPeakResident();
        std::string did = Read(reader, base);
        std::cout << testing_support::PeakResidentBytes() << "\n" << did << std::flush;
      },
      90s);
  Outcome outcome;
  outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  size_t line_end = run.out.find('\n');
  if (line_end == std::string::npos) return outcome;
  outcome.peak = std::stoull(run.out.substr(0, line_end));
  outcome.did = run.out.substr(line_end + 1);
  outcome.errors = testing_support::LoggedValues("logs/updater.log", "ERROR");
  return outcome;
}

std::string JsonHead(const std::vector<std::string>& more = {}) {
  std::vector<std::string> headers = {"Content-Type: application/json"};
  headers.insert(headers.end(), more.begin(), more.end());
  return HostileAnswer::Head("200 OK", headers);
}

std::string Contains(const std::string& text) { return "~" + text; }

void ExpectDid(const std::string& expected, const std::string& did) {
  if (expected.starts_with("~")) {
    EXPECT_NE(did.find(expected.substr(1)), std::string::npos) << did;
  } else {
    EXPECT_EQ(expected, did);
  }
}

TEST(HostileAnswersTest, EndlessBodiesAndBombsAreCutOffWithinTheMemoryBound) {
  const HostileAnswer endless_string{JsonHead() + "[\"", "0123456789abcdef", false};
  const HostileAnswer endless_blanks{JsonHead(), "    ", false};
  // A text of a billion letters, and a billion zero bytes, in about 1 MB each.
  const std::string gzip_head = JsonHead({"Content-Encoding: gzip"});
  const HostileAnswer bomb{gzip_head + testing_support::GzipOf("[\"", 'a', size_t{1} << 30), "",
                           true};
  const HostileAnswer zeros{gzip_head + testing_support::GzipOfZeros(size_t{1} << 30), "", true};
  const struct {
    const char* name;
    Reader reader;
    HostileAnswer answer;
    std::string did;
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
    Outcome got = RunReader(c.reader, peer.Url(""));
    EXPECT_GT(got.peak, 0u);
    EXPECT_LT(got.peak, kPeakBound);
    EXPECT_LT(got.took, 20s);
    ExpectDid(c.did, got.did);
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
    Outcome got = RunReader(Reader::kReleaseImage, peer.Url(""), [&] {
      std::filesystem::create_directories("metabase/ro/downloads");
      testing_support::WriteFileOrDie("metabase/ro/downloads/windows-amd64.gz", c.copy);
    });
    EXPECT_LT(got.peak, kPeakBound);
    EXPECT_EQ(c.did, got.did);
  }
}

TEST(HostileAnswersTest, AnswersAreTakenAtOnceWhateverFollowsThem) {
  const std::string blanks = testing_support::GzipOfTextAndBlanks(kSBManifest, size_t{512} << 20);
  const std::string release_blanks =
      testing_support::GzipOfTextAndBlanks(kReleaseManifest, size_t{512} << 20);
  const std::string info =
      R"({"Version":"2","Sha256":"47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="})";
  const struct {
    const char* name;
    Reader reader;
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
    EXPECT_EQ(got.errors, std::vector<std::string>{});
  }
}

}  // namespace
