// Downloads answered with a body that never ends, at full speed, into a
// small disk of their own (a 100 MB tmpfs in the test's mount namespace):
// the release's compressed executable and a secure-browser archive. Each of
// the ten attempts ends at the caller's bound, which here is scaled down to
// fit the small disk; the disk never fills, nothing of the attempts is left
// (the previous archive is back), and the log holds only whole lines.
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/fake_update_server.h"
#include "tests/file_system_limits.h"
#include "tests/log_lines.h"
#include "tests/test_support.h"
#include "updater/selfupdate/release_download.h"
#include "updater/selfupdate/secure_browser.h"
#include "updater/selfupdate/updater.h"

namespace {

using namespace testing_support;
using namespace updater::selfupdate;
namespace fs = std::filesystem;

constexpr size_t kDisk = size_t{100} << 20;
constexpr uint64_t kScaledBound = uint64_t{30} << 20;
constexpr char kPastBound[] = "download: the body is larger than 31457280 bytes";

// The most bytes in use on the file system of `folder`, sampled while the
// object lives.
class PeakUse {
 public:
  explicit PeakUse(std::string folder) : folder_(std::move(folder)) {
    sampler_ = std::thread([this] {
      while (!stop_) {
        struct statvfs st;
        if (statvfs(folder_.c_str(), &st) == 0) {
          uint64_t used = (st.f_blocks - st.f_bfree) * st.f_frsize;
          if (used > peak_) peak_ = used;
        }
        std::this_thread::yield();
      }
    });
  }
  ~PeakUse() { Stop(); }
  uint64_t Stop() {
    stop_ = true;
    if (sampler_.joinable()) sampler_.join();
    return peak_;
  }

 private:
  std::string folder_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> peak_{0};
  std::thread sampler_;
};

class EndlessDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    disk_ = std::make_unique<SmallDisk>(dir_.path() + "/installation", kDisk);
    if (!disk_->ok()) GTEST_SKIP() << disk_->reason();
    ASSERT_EQ(0, chdir((dir_.path() + "/installation").c_str()));
    LogToFile("logs/updater.log");
    // Made after the mount namespace, so that no thread of the test process
    // stands outside it.
    server_ = std::make_unique<FakeUpdateServer>();
    Answer endless = Answer::Body("\x1f\x8b endless body ");
    endless.kind = Answer::Kind::kEndless;
    server_->SetAnswer("/bin/TARNUpdate/2/windows-amd64.gz", endless);
    server_->SetAnswer("/sbUpdate/sbUpdate.zip", endless);
  }

  void TearDown() override {
    if (disk_->ok()) {
      EXPECT_EQ(0, chdir(dir_.path().c_str()));
    }
  }

  // Every line of the log is a whole JSON line; the failed attempts' lines.
  void ExpectWholeLinesAndTenFailedAttempts() {
    const std::string log = ReadFileOrEmpty("logs/updater.log");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ('\n', log.back());
    size_t failed = 0;
    for (size_t at = 0; at < log.size();) {
      size_t end = log.find('\n', at);
      std::string line = log.substr(at, end - at);
      EXPECT_TRUE(nlohmann::json::accept(line)) << line;
      if (line.find("Download failed: ") != std::string::npos) {
        EXPECT_NE(std::string::npos, line.find(kPastBound)) << line;
        ++failed;
      }
      EXPECT_EQ(std::string::npos, line.find("No space left")) << line;
      at = end + 1;
    }
    EXPECT_EQ(10u, failed);
  }

  ScopedTempDir dir_;
  std::unique_ptr<SmallDisk> disk_;
  std::unique_ptr<FakeUpdateServer> server_;
};

TEST_F(EndlessDownloadTest, TheReleaseExecutableEndsAtItsBoundAndLeavesNothing) {
  ReleaseSteps steps;
  EXPECT_EQ(uint64_t{512} << 20, steps.download.limits.max_bytes) << "the program's bound";
  steps.executable_folder = ".";
  steps.download.limits.max_bytes = kScaledBound;
  steps.download.sleep = [](std::chrono::milliseconds) {};
  server_->PutFile("/bin/TARNUpdate/2/windows-amd64.json",
                   R"([{"softwareId":"TARN-Updater","hashChecksum":"1"}])");
  Updater u;
  u.BinURL = server_->Url("/bin/");
  u.CmdName = "TARNUpdate";
  u.Info.Version = "2";
  PeakUse peak(".");
  BinResult got = fetchBin(u, steps);
  EXPECT_LT(peak.Stop(), kDisk - (kDisk >> 3)) << "the disk filled";
  EXPECT_FALSE(got.err.ok());
  EXPECT_EQ(10u, server_->Requests("/bin/TARNUpdate/2/windows-amd64.gz").size());
  EXPECT_TRUE(fs::is_empty("metabase/ro/downloads"));
  ExpectWholeLinesAndTenFailedAttempts();
}

TEST_F(EndlessDownloadTest, ABundleArchiveEndsAtItsBoundAndThePreviousOneComesBack) {
  SBUpdateOptions options;
  EXPECT_EQ(uint64_t{512} << 20, options.download.limits.max_bytes) << "the program's bound";
  options.sbUpdateURL = server_->Url("/sbUpdate/");
  options.download.limits.max_bytes = kScaledBound;
  options.download.sleep = [](std::chrono::milliseconds) {};
  server_->PutFile("/sbUpdate/sbUpdate.json",
                   R"({"version":"1","hash":"42","localParentPath":"bundles"})");
  fs::create_directories("metabase/ro/downloads");
  const std::string previous = PatternBytes(5000);
  WriteFileOrDie("metabase/ro/downloads/sbUpdate.zip", previous);
  PeakUse peak(".");
  updateZELExplorer(options.sbUpdateURL, "sbUpdate.json", "sbUpdate.zip", false, options);
  EXPECT_LT(peak.Stop(), kDisk - (kDisk >> 3)) << "the disk filled";
  EXPECT_EQ(10u, server_->Requests("/sbUpdate/sbUpdate.zip").size());
  EXPECT_TRUE(ReadFileOrEmpty("metabase/ro/downloads/sbUpdate.zip") == previous);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator("metabase/ro/downloads")) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(std::vector<std::string>{"sbUpdate.zip"}, left);
  EXPECT_FALSE(fs::exists("bundles"));
  ExpectWholeLinesAndTenFailedAttempts();
}

}  // namespace
