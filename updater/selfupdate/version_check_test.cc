/*
 * Tests the self-update check end to end against a fake update server and a scratch executable.
 * fetchInfo reads the JSON info manifest into Updater::Info. update() runs the whole step through
 * injected UpdateSteps: the executable replacer, a download function, a pause, an artifact check
 * and a clean-up record. The fixture keeps the calls each step makes in vectors and counts the
 * artifact checks under a mutex, because those checks run on their own threads. Publish places a
 * manifest whose digest is that of a given image. Expectations read back the JSON log file, the
 * served requests and the executable's bytes.
 */
#include "updater/selfupdate/version_check.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/sha256.h"
#include "plinthkit/logginghelper/logging_helper.h"
#include "tests/disrupting_file_system.h"
#include "tests/fake_update_server.h"
#include "tests/test_support.h"

namespace updater::selfupdate {
namespace {

using testing_support::Answer;
using testing_support::FakeUpdateServer;
using testing_support::ReadFileOrEmpty;
using testing_support::ScopedTempDir;
using testing_support::WriteFileOrDie;

// Every manifest request is expected at this path, given the ApiURL and CmdName that SetUp
// assigns.
constexpr char kInfoPath[] = "/api/TARNUpdate/windows-amd64.json";

// Standard padded base64, used to place digests into manifest JSON. Each 3-byte group becomes 4
// characters, and a short last group is padded with '='. Example: the single byte 0x61 gives v =
// 0x610000, indices 24 and 16, so "YQ==". A 32-byte digest is ten full groups plus two bytes,
// which gives 44 characters ending in one '='; a 31-byte digest ends in "==".
std::string Base64(const std::vector<uint8_t>& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Missing second and third bytes stay zero in v; the '=' branches below hide the characters
    // built from them.
    uint32_t v = bytes[i] << 16;
    if (i + 1 < bytes.size()) v |= bytes[i + 1] << 8;
    if (i + 2 < bytes.size()) v |= bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

std::vector<uint8_t> DigestOf(const std::string& bytes) {
  platform::Sha256Digest d = platform::Sha256(bytes);
  return {d.begin(), d.end()};
}

// The version is pasted in without escaping, so it must not contain quotes or backslashes.
std::string InfoJson(const std::string& version, const std::vector<uint8_t>& digest) {
  return R"({"Version":")" + version + R"(","Sha256":")" + Base64(digest) + R"("})";
}

// True when `text` has the shape of `pattern`, in which "#" stands for any digit.
bool HasShape(std::string_view text, std::string_view pattern) {
  // Equal length is required, so each "#" matches exactly one digit and a stamp with an extra or
  // missing digit fails.
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (pattern[i] == '#' ? !digit : pattern[i] != text[i]) return false;
  }
  return true;
}

// The query fetch appends to every request URL. Callers put "?" in front of a server-reported
// query, which the server gives without it.
constexpr char kTimeQueryShape[] = "?time=####-##-##_##:##:##";

// lstat, so a dangling link left at the path still counts as present.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

struct LogLine {
  std::string level;
  std::string message;
};

// A scratch installation: a stand-in executable, the log file at debug level,
// a fake update server and an Updater aimed at it.
// The smallest image that passes for a program of this machine: an ELF
// header of its class, byte order and architecture, then `tag`.
std::string ProgramImage(const std::string& tag) {
  // Zero-initialised, so every field not set below, entry point and table offsets included, is
  // zero; only identity, type and machine matter to the check under test.
  Elf64_Ehdr header = {};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_DYN;
  header.e_machine = EM_X86_64;
  // The tag follows the fixed-size header, so different tags give different images and different
  // digests.
  return std::string(reinterpret_cast<const char*>(&header), sizeof header) + tag;
}

class VersionCheckTest : public ::testing::Test {
 protected:
  // Each test starts with an executable holding "old image" and an Updater at version 24.01.02
  // whose manifest and release bases point at the fake server.
  void SetUp() override {
    plinthkit::logginghelper::Init(log_path_, true, 0, 10, 0, true);
    WriteFileOrDie(exe_, "old image");
    u_.CurrentVersion = "24.01.02";
    u_.ApiURL = server_.Base() + "/api/";
    u_.CmdName = "TARNUpdate";
    u_.BinURL = server_.Base() + "/bin/";
    steps_.replacer = &replacer_;
    // Pauses are recorded rather than slept, so tests finish at once and can still check the
    // duration asked for.
    steps_.pause = [this](std::chrono::seconds d) { pauses_.push_back(d); };
    // The lambda holds its own copy of the shared_ptr, so the counter stays alive for any check
    // thread that still runs after the fixture is gone.
    steps_.checkAndExtractArtifacts = [checks = checks_] { checks->Add(); };
    steps_.oweCleanUp = [this] { cleanup_.push_back("owed"); };
    steps_.forgetCleanUp = [this] { cleanup_.push_back("forgotten"); };
  }

  void Publish(const std::string& version, const std::string& image) {
    // Replaces whatever answer the manifest path had, so a table loop can publish per case.
    server_.SetAnswer(kInfoPath, Answer::Body(InfoJson(version, DigestOf(image))));
  }

  std::vector<LogLine> Lines() const {
    std::vector<LogLine> lines;
    std::istringstream in(ReadFileOrEmpty(log_path_));
    for (std::string text; std::getline(in, text);) {
      // Each log line must be a JSON object with the level under "L" and the message under "M"; a
      // line that is not JSON makes parse throw and fails the test.
      nlohmann::json line = nlohmann::json::parse(text);
      lines.push_back({line["L"], line["M"]});
    }
    return lines;
  }

  // True when a line of `level` carries exactly the one value `text`.
  bool Logged(const std::string& level, const std::string& text) const {
    for (const LogLine& line : Lines()) {
      const std::string tail = "[" + text + "]";
      // The message must end in exactly "[text]" and contain ".cc:", the source position put in
      // front of logged values. Example: "x.cc:12 [No Updates Found]" matches text "No Updates
      // Found".
      if (line.level == level && line.message.size() >= tail.size() &&
          line.message.compare(line.message.size() - tail.size(), tail.size(), tail) == 0 &&
          line.message.find(".cc:") != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  // Counts the artifact checks, which run on threads of their own.
  struct Checks {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
    // Notifies under the lock so a waiter cannot miss the change between its predicate check and
    // its wait.
    void Add() {
      std::lock_guard<std::mutex> lock(mutex);
      ++count;
      changed.notify_all();
    }
    // The count once it has reached `want`, or after `wait` has passed.
    int Await(int want, std::chrono::milliseconds wait) {
      std::unique_lock<std::mutex> lock(mutex);
      // Returns on reaching want or on timeout. The count is returned either way, so a caller
      // comparing it with an exact number catches extra checks as well as missing ones.
      changed.wait_for(lock, wait, [&] { return count >= want; });
      return count;
    }
  };

  ScopedTempDir dir_;
  std::string log_path_ = dir_.path() + "/logs/updater.log";
  std::string exe_ = dir_.path() + "/ZEL_Server.exe";
  // The replacer targets exe_; the tests check the new and old paths it derives.
  platform::ExecutableReplacer replacer_{platform::PathResult{exe_, Error()}};
  FakeUpdateServer server_;
  Updater u_;
  UpdateSteps steps_;
  std::vector<std::chrono::seconds> pauses_;
  std::vector<std::string> cleanup_;  // the clean-up record's steps, in order
  // Shared rather than a plain member, because the checks callback must keep it alive beyond the
  // fixture.
  std::shared_ptr<Checks> checks_ = std::make_shared<Checks>();
};

TEST_F(VersionCheckTest, InfoManifestIsReadByTheSharedRules) {
  std::vector<uint8_t> digest = DigestOf("release");
  // One byte short of a SHA-256 digest, to test the length rule.
  std::vector<uint8_t> short_digest(digest.begin(), digest.end() - 1);
  std::string b64 = Base64(digest);
  // Expected results per body. A wrong-typed Version still leaves a valid Sha256 decoded (size
  // 32), so decoding goes on past a type error and reports the first one; with both fields wrong
  // nothing is filled. Keys match regardless of case, the later spelling of a key wins, and text
  // after the first JSON value is ignored.
  struct {
    const char* name;
    std::string body;
    std::string err;
    std::string version;
    size_t digest_size;
  } cases[] = {
      {"plain", InfoJson("24.02.01", digest), "", "24.02.01", 32},
      {"keys in other case", R"({"version":"24.02.01","SHA256":")" + b64 + R"("})", "", "24.02.01",
       32},
      {"other keys and trailing text",
       R"( {"Notes":"x","Version":"24.02.01","Sha256":")" + b64 + R"("} and then {"Version":"9"})",
       "", "24.02.01", 32},
      {"31-byte digest", InfoJson("24.02.01", short_digest), "bad cmd hash in info", "24.02.01",
       31},
      {"no digest", R"({"Version":"24.02.01"})", "bad cmd hash in info", "24.02.01", 0},
      {"null digest", R"({"Version":"24.02.01","Sha256":null})", "bad cmd hash in info", "24.02.01",
       0},
      {"no version", R"({"Sha256":")" + b64 + R"("})", "", "", 32},
      {"version of the wrong type", R"({"Version":24,"Sha256":")" + b64 + R"("})",
       "json: cannot unmarshal number into field UpdateInfo.Version of type string", "", 32},
      {"of two spellings the later one counts",
       R"({"version":"24.03.01","Version":"24.02.01","Sha256":")" + b64 + R"("})", "", "24.02.01",
       32},
      {"the first wrong type in the body is reported", R"({"Version":24,"Sha256":5})",
       "json: cannot unmarshal number into field UpdateInfo.Version of type string", "", 0},
      {"not JSON", "<html>Bad Gateway</html>", "invalid JSON input", "", 0},
      {"empty body", "", "unexpected end of JSON input", "", 0},
      {"cut-off body", R"({"Version":"24.0)", "unexpected end of JSON input", "", 0},
  };
  for (const auto& c : cases) {
    server_.SetAnswer(kInfoPath, Answer::Body(c.body));
    // Cleared per case, so a field left over from an earlier body cannot pass for a decoded one.
    u_.Info = UpdateInfo();
    Error err = fetchInfo(u_);
    // The case name is streamed with each failure so a table row can be told apart.
    EXPECT_EQ(c.err, err.message()) << c.name;
    EXPECT_EQ(c.version, u_.Info.Version) << c.name;
    EXPECT_EQ(c.digest_size, u_.Info.Sha256.size()) << c.name;
  }
  // Every request named the manifest once, with one time query.
  for (const auto& request : server_.Requests()) {
    EXPECT_EQ(kInfoPath, request.path);
    // The stamp differs per request, so only its shape is checked.
    EXPECT_TRUE(HasShape("?" + request.query, kTimeQueryShape)) << request.query;
  }
  // One request per case: fetchInfo neither retries nor skips the request, whatever the body.
  EXPECT_EQ(std::size(cases), server_.Requests().size());
}

TEST_F(VersionCheckTest, MissingManifestNamesTheAddressAndTheStatusLine) {
  // No answer has been set, so the fake server replies 404.
  Error err = fetchInfo(u_);
  std::string shape =
      "bad http status from " + server_.Base() + kInfoPath + kTimeQueryShape + ": 404 Not Found";
  // The error carries the whole URL including the time query, matched by shape since the stamp
  // varies.
  EXPECT_TRUE(HasShape(err.message(), shape)) << err.message();
}

TEST_F(VersionCheckTest, SameVersionEndsTheStepBeforeAnyDownload) {
  Publish("24.01.02", "release");
  int downloads = 0;
  steps_.fetchBin = [&](const Updater&) {
    ++downloads;
    return BinResult{"release", Error()};
  };
  Error err = update(u_, steps_);
  EXPECT_EQ("NO_UPDATES", err.message());
  EXPECT_TRUE(Logged("ERROR", "No Updates Found"));
  // Waits 300 ms for an artifact check that must not come; the count must still be 0.
  EXPECT_EQ(0, checks_->Await(1, std::chrono::milliseconds(300)));
  EXPECT_TRUE(pauses_.empty());
  EXPECT_EQ(0, downloads);
  EXPECT_EQ("old image", ReadFileOrEmpty(exe_));
}

TEST_F(VersionCheckTest, OlderVersionIsInstalledLikeANewerOne) {
  // A valid ELF header is needed, since the downloaded image is checked for this machine before it
  // replaces the executable.
  const std::string image = ProgramImage("image of 24.01.01");
  Publish("24.01.01", image);
  std::string version_seen;
  steps_.fetchBin = [&](const Updater& u) {
    // fetchBin sees the version already filled in from the manifest.
    version_seen = u.Info.Version;
    return BinResult{image, Error()};
  };
  Error err = update(u_, steps_);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ("24.01.01", version_seen);
  EXPECT_EQ(image, ReadFileOrEmpty(exe_));
  // Neither of the replacer's temporary files remains after a success.
  EXPECT_FALSE(Exists(replacer_.new_path()));
  EXPECT_FALSE(Exists(replacer_.old_path()));
  // The check runs on its own thread, so its count is awaited for up to 10 seconds.
  EXPECT_EQ(1, checks_->Await(1, std::chrono::seconds(10)));
  EXPECT_EQ(std::vector<std::chrono::seconds>{std::chrono::seconds(10)}, pauses_);
  EXPECT_EQ("24.01.01", u_.Info.Version);
  // Only "owed": a completed replacement leaves the clean-up owed, unlike the failed ones in the
  // later test that also record "forgotten".
  EXPECT_EQ(std::vector<std::string>{"owed"}, cleanup_) << "recorded before the replacement";
}

TEST_F(VersionCheckTest, FailedDownloadOrCheckLeavesTheExecutableAlone) {
  const Error download_err("Get \"http://x/\": connection refused");
  const std::string script = "#!/bin/sh\necho replaced\n";
  std::string other_machine = ProgramImage("for another architecture");
  // e_machine is a two-byte little-endian field. Writing EM_AARCH64 into its first byte, while the
  // second is zero from EM_X86_64, gives the numbers compared in the expected message.
  other_machine[offsetof(Elf64_Ehdr, e_machine)] = EM_AARCH64;
  struct {
    const char* name;
    std::function<BinResult(const Updater&)> fetchBin;
    std::string err;
    std::string level;
    std::string line;
    std::string image = "the announced image";  // whose digest the info manifest gives
  } cases[] = {
      {"digest differs",
       [](const Updater&) {
         return BinResult{"a different image", Error()};
       },
       "new file hash mismatch after patch", "DEBUG", "update: hash mismatch from full binary"},
      {"download fails",
       [&](const Updater&) {
         return BinResult{"", download_err};
       },
       download_err.message(), "ERROR", "update: fetching full binary : " + download_err.message()},
      {"no release download", nullptr, "the release download is not part of this build", "ERROR",
       "update: fetching full binary : the release download is not part of this build"},
      {"the announced image is a script",
       [&](const Updater&) {
         return BinResult{script, Error()};
       },
       "not a program for this machine: no ELF header", "ERROR",
       "update: fetching full binary : not a program for this machine: no ELF header", script},
      {"the announced image is random bytes",
       [&](const Updater&) {
         return BinResult{testing_support::PatternBytes(4096), Error()};
       },
       "not a program for this machine: no ELF header", "ERROR",
       "update: fetching full binary : not a program for this machine: no ELF header",
       testing_support::PatternBytes(4096)},
      {"the announced image is for another architecture",
       [&](const Updater&) {
         return BinResult{other_machine, Error()};
       },
       "not a program for this machine: ELF machine 183, this machine is 62", "ERROR",
       "update: fetching full binary : not a program for this machine: ELF machine 183, this "
       "machine is 62",
       other_machine},
  };
  // Each case publishes the digest of its own image. In the header cases the download matches the
  // announced digest, so only the machine check can reject it.
  for (const auto& c : cases) {
    Publish("24.02.01", c.image);
    // A null function makes update() report that the release download is not part of this build.
    steps_.fetchBin = c.fetchBin;
    Error err = update(u_, steps_);
    EXPECT_EQ(c.err, err.message()) << c.name;
    EXPECT_TRUE(Logged(c.level, c.line)) << c.name;
    EXPECT_EQ("old image", ReadFileOrEmpty(exe_)) << c.name;
    EXPECT_FALSE(Exists(replacer_.new_path())) << c.name;
    // The manifest version stays in Info even though the update failed.
    EXPECT_EQ("24.02.01", u_.Info.Version) << c.name;
  }
  // One pause per case: the pause happens even when the download or a check later fails.
  EXPECT_EQ(std::size(cases), pauses_.size());
  // All six cases run an artifact check, each on its own thread, so the total is awaited.
  EXPECT_EQ(6, checks_->Await(6, std::chrono::seconds(10)));
  EXPECT_TRUE(cleanup_.empty()) << "no replacement, no clean-up owed";
}

TEST_F(VersionCheckTest, HashMismatchIsRecognisedByIdentity) {
  Publish("24.02.01", "the announced image");
  steps_.fetchBin = [](const Updater&) { return BinResult{"another image", Error()}; };
  Error err = update(u_, steps_);
  // Is compares identity with the sentinel, not message text.
  EXPECT_TRUE(err.Is(errBinaryHashMismatch));
  // An error with the same text is not the sentinel, and neither is the empty Error.
  EXPECT_FALSE(Error("new file hash mismatch after patch").Is(errBinaryHashMismatch));
  EXPECT_FALSE(Error().Is(errBinaryHashMismatch));
  // The download's own error comes back as it was made.
  const Error own = Error::Sentinel("unpacking failed");
  steps_.fetchBin = [&](const Updater&) { return BinResult{"", own}; };
  EXPECT_TRUE(update(u_, steps_).Is(own));
}

TEST_F(VersionCheckTest, InfoFailureIsLoggedAndReturned) {
  // "AAAA" decodes to three bytes, not 32, so the digest is rejected after the version has been
  // read.
  server_.SetAnswer(kInfoPath, Answer::Body(R"({"Version":"24.02.01","Sha256":"AAAA"})"));
  steps_.fetchBin = [](const Updater&) { return BinResult{"x", Error()}; };
  Error err = update(u_, steps_);
  EXPECT_EQ("bad cmd hash in info", err.message());
  EXPECT_TRUE(Logged("ERROR", "Error While Fetching Update Info"));
  // Failing at the manifest comes before the pause, so nothing is paused.
  EXPECT_TRUE(pauses_.empty());
  EXPECT_EQ("24.02.01", u_.Info.Version);
}

TEST_F(VersionCheckTest, ExecutableThatCannotBeFoundOrOpenedStopsTheStepFirst) {
  Publish("24.02.01", "image");
  const Error lookup("readlink /proc/self/exe: No such file or directory");
  // A replacer whose path lookup failed; update() returns the lookup's error unchanged.
  platform::ExecutableReplacer unknown(platform::PathResult{"", lookup});
  // A path under the scratch folder with no file behind it, so opening the executable fails.
  platform::ExecutableReplacer missing(platform::PathResult{dir_.path() + "/gone.exe", Error()});
  steps_.replacer = &unknown;
  EXPECT_EQ(lookup.message(), update(u_, steps_).message());
  steps_.replacer = &missing;
  EXPECT_EQ("open " + dir_.path() + "/gone.exe: No such file or directory",
            update(u_, steps_).message());
  // Both failures happen before the manifest is requested, and Info stays empty.
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_TRUE(u_.Info.Version.empty());
}

TEST_F(VersionCheckTest, FailedReplacementReturnsItsErrorsAndRollBackErrorsQuoted) {
  const std::string image = ProgramImage("new image");
  // Expected error texts have the form "rename <from> <to>: <reason>".
  const std::string forward_gone =
      "rename " + replacer_.new_path() + " " + exe_ + ": No such file or directory";
  const std::string forward_blocked =
      "rename " + replacer_.new_path() + " " + exe_ + ": Is a directory";
  const std::string back_blocked =
      "rename " + replacer_.old_path() + " " + exe_ + ": Is a directory";
  struct {
    const char* name;
    std::function<void()> disturb;  // just before the new file moves into place
    std::string err;
  } cases[] = {
      {"rolled back", [&] { ASSERT_EQ(0, unlink(replacer_.new_path().c_str())); }, forward_gone},
      {"roll-back fails",
       [&] {
         // exe_ becomes a non-empty directory, so renaming a file onto it fails with "Is a
         // directory" both forward and back.
         ASSERT_EQ(0, unlink(exe_.c_str()));
         ASSERT_EQ(0, mkdir(exe_.c_str(), 0755));
         WriteFileOrDie(exe_ + "/in the way", "");
       },
       "update and recovery errors: \"" + forward_blocked + "\" \"" + back_blocked + "\""},
  };
  for (const auto& c : cases) {
    Publish("24.02.01", image);
    steps_.fetchBin = [&](const Updater&) { return BinResult{image, Error()}; };
    // A fresh file system per case, so rename counting restarts.
    testing_support::DisruptingFileSystem fs;
    fs.before_rename = [&](int n) {
      // Only the rename counted as 1 is disturbed; all others go through unchanged.
      if (n == 1) c.disturb();
    };
    // This replacer keeps exe_ as its target but does its renames through the disrupting file
    // system.
    platform::ExecutableReplacer replacer(platform::PathResult{exe_, Error()}, fs);
    steps_.replacer = &replacer;
    EXPECT_EQ(c.err, update(u_, steps_).message()) << c.name;
  }
  // The second case's roll-back failed, so the old image is still at the old path.
  EXPECT_EQ("old image", ReadFileOrEmpty(replacer_.old_path()));
  // Each attempt records the clean-up as owed before replacing and as forgotten afterwards,
  // whether or not the roll-back worked.
  EXPECT_EQ((std::vector<std::string>{"owed", "forgotten", "owed", "forgotten"}), cleanup_);
}

// Requesters that stand in for the HTTP one.
class FixedRequester final : public Requester {
 public:
  explicit FixedRequester(std::function<Result(const std::string&)> answer)
      : answer_(std::move(answer)) {}
  // Records each URL before answering, so a test can count calls and check the exact URL built.
  Result Fetch(const std::string& url) override {
    urls.push_back(url);
    return answer_(url);
  }
  std::vector<std::string> urls;

 private:
  std::function<Result(const std::string&)> answer_;
};

// fetch must use the Updater's own requester and check its result: no body with no error is turned
// into an error, an error passes through, and a body comes back with no error.
TEST(FetchTest, SubstituteRequesterIsUsedAndChecked) {
  const Error refused = Error::Sentinel("dial tcp: connection refused");
  struct {
    const char* name;
    std::function<Requester::Result(const std::string&)> answer;
    std::string err;
  } cases[] = {
      {"neither body nor error", [](const std::string&) { return Requester::Result{}; },
       "Fetch was expected to return non-nil ReadCloser"},
      {"an error",
       [&](const std::string&) {
         return Requester::Result{nullptr, refused};
       },
       refused.message()},
      {"a body",
       [](const std::string&) {
         return Requester::Result{std::make_unique<std::istringstream>("{}"), Error()};
       },
       ""},
  };
  for (const auto& c : cases) {
    auto requester = std::make_shared<FixedRequester>(c.answer);
    Updater u;
    u.Requester = requester;
    // The space is not escaped: the requester sees the URL as given plus the time query.
    Requester::Result result = fetch(u, "http://updates.example/a b");
    EXPECT_EQ(c.err, result.err.message()) << c.name;
    EXPECT_EQ(c.err.empty(), result.body != nullptr) << c.name;
    // Exactly one call per fetch, so failures are not retried.
    ASSERT_EQ(1u, requester->urls.size());
    EXPECT_TRUE(
        HasShape(requester->urls[0], std::string("http://updates.example/a b") + kTimeQueryShape))
        << requester->urls[0];
  }
  // Reuses the refusing answer to check that the returned error is the sentinel itself.
  auto failing = std::make_shared<FixedRequester>(cases[1].answer);
  Updater u;
  u.Requester = failing;
  EXPECT_TRUE(fetch(u, "http://x/").err.Is(refused));
}

TEST(VerifyShaTest, DigestMustMatchInLengthAndContent) {
  std::vector<uint8_t> digest = DigestOf("abc");
  std::vector<uint8_t> longer = digest;
  longer.push_back(0);
  std::vector<uint8_t> flipped = digest;
  // Flips the lowest bit of the last byte: same length, different content.
  flipped[31] ^= 1;
  struct {
    std::string bytes;
    std::vector<uint8_t> expected;
    bool want;
  } cases[] = {
      {"abc", digest, true},
      {"abd", digest, false},
      {"abc", flipped, false},
      {"abc", std::vector<uint8_t>(digest.begin(), digest.end() - 1), false},
      {"abc", longer, false},
      {"abc", {}, false},
  };
  for (const auto& c : cases) {
    // Length and content must both match; an empty expected digest never matches.
    EXPECT_EQ(c.want, verifySha(c.bytes, c.expected)) << c.bytes << " " << c.expected.size();
  }
}

}  // namespace
}  // namespace updater::selfupdate
