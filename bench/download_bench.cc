// Downloading a 200 MiB file from a loopback nginx: the download helper
// against `curl -o`, in one run, with the peak memory of this process. The
// sides run interleaved in the same rounds, the one that goes first changing
// from round to round (bench/rounds.h); figures are medians with ranges.
//
// nginx (sendfile on) serves pseudo-random files from disk in processes of
// its own; the rate of nginx and the loopback alone (the answer read into a
// large buffer and thrown away) shows that the server is not what limits
// the clients. curl
// runs as a program: its time includes starting a process, so it also runs
// once over kBatch copies of the URL on one connection, and the difference
// from the one-file run, per file, is curl's time without its start. The
// ratio compares DownloadFile's rate with that (above 1: ours is faster).
// The peak memory of this process during a download is shown for two file
// sizes: it stays flat however large the file. Figures only; nothing fails.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/nginx_server.h"
#include "bench/peak_memory.h"
#include "bench/rounds.h"
#include "platform/xxhash64.h"
#include "plinthkit/downloadhelper/download_helper.h"
#include "plinthkit/logginghelper/logging_helper.h"

namespace {

namespace fs = std::filesystem;
using bench::ResetPeak;
using bench::StatusKb;
using Clock = std::chrono::steady_clock;

constexpr size_t kSize = 200u << 20;
constexpr size_t kSmallSize = 52 * 1000 * 1000;  // for the peak memory only
constexpr int kRounds = 7;
constexpr int kBatch = 2;
constexpr double kTarget = 1.0;

void WriteRandomFile(const std::string& path, size_t size) {
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> block(1 << 17);
  uint64_t state = 0x9E3779B97F4A7C15ull;
  size_t written = 0;
  while (written < size) {
    for (auto& word : block) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      word = state;
    }
    size_t n = std::min(size - written, block.size() * sizeof(uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    written += n;
  }
}

uint64_t FileDigest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  platform::Xxh64Stream stream;
  std::vector<char> buffer(1 << 20);
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    stream.Update(buffer.data(), static_cast<size_t>(in.gcount()));
  }
  return stream.Digest();
}

// Runs curl over `url` once per destination, on one connection; the seconds
// it took, or -1 when it failed.
double RunCurl(const std::string& url, const std::vector<std::string>& destinations) {
  std::vector<std::string> args = {"curl", "-s", "-f", "--noproxy", "*"};
  for (const std::string& destination : destinations) {
    args.insert(args.end(), {"-o", destination, url});
  }
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execvp("curl", argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

// The rate of the server and the loopback alone: one GET read into a large
// buffer and thrown away, over a connection of our own. The seconds it
// took, or -1 when the answer was not the whole file.
double RawRead(int port, const std::string& path, size_t size) {
  auto start = Clock::now();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return -1;
  }
  static std::vector<char> buffer(4 << 20);
  size_t received = 0;
  for (;;) {
    ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    received += static_cast<size_t>(n);
  }
  close(fd);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return received > size ? seconds : -1;  // the headers come on top of the body
}

struct Download {
  double seconds = 0;
  bool ok = false;
};

// One DownloadFile into a fresh destination, checked against `want`.
Download Ours(const std::string& url, const std::string& destination, uint64_t want) {
  fs::remove(destination);
  auto start = Clock::now();
  auto [success, err] = plinthkit::downloadhelper::DownloadFile(url, destination, "NA", 1);
  Download result;
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.ok = success && FileDigest(destination) == want;
  if (!success) std::printf("download_bench: DownloadFile: %s\n", err.message().c_str());
  return result;
}

}  // namespace

int main() {
  std::string folder = (fs::temp_directory_path() / "zel-download-bench").string();
  fs::remove_all(folder);
  fs::create_directories(folder + "/served/bin/TARNUpdate/2.0");
  std::string source = folder + "/served/bin/TARNUpdate/2.0/windows-amd64.gz";
  std::string small = folder + "/served/bin/TARNUpdate/2.0/small.gz";
  WriteRandomFile(source, kSize);
  WriteRandomFile(small, kSmallSize);
  uint64_t want = FileDigest(source);
  uint64_t want_small = FileDigest(small);

  bench::NginxServer nginx(folder + "/served");
  if (!nginx.ok()) {
    std::printf("download_bench: %s\n", nginx.error().c_str());
    fs::remove_all(folder);
    return 0;
  }
  plinthkit::logginghelper::Init(folder + "/logs/updater.log", true, 0, 100, 0, false);
  std::string base = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/bin/TARNUpdate/2.0/";
  std::string url = base + "windows-amd64.gz";

  bool all_ok = true;
  std::string mine = folder + "/ours/windows-amd64.gz";
  std::vector<std::string> theirs;
  for (int i = 0; i < kBatch; ++i) theirs.push_back(folder + "/curl" + std::to_string(i) + ".gz");
  auto remove_theirs = [&] {
    for (const std::string& path : theirs) fs::remove(path);
  };
  auto curl = [&](const std::vector<std::string>& destinations) {
    if (RunCurl(url, destinations) < 0) {
      std::printf("download_bench: curl failed\n");
      all_ok = false;
    }
  };
  std::vector<bench::Side> sides = {
      {"DownloadFile", [&] { fs::remove(mine); },
       [&] {
         auto [success, err] = plinthkit::downloadhelper::DownloadFile(url, mine, "NA", 1);
         if (!success) std::printf("download_bench: DownloadFile: %s\n", err.message().c_str());
         all_ok = success && all_ok;
       }},
      {"curl -o", remove_theirs, [&] { curl({theirs[0]}); }},
      {"curl -o of the file twice", remove_theirs, [&] { curl(theirs); }},
      {"nginx and loopback alone", nullptr,
       [&] { all_ok = RawRead(nginx.port(), "/bin/TARNUpdate/2.0/windows-amd64.gz", kSize) > 0 &&
                      all_ok; }},
  };
  bench::RunRounds(sides, kRounds);
  all_ok = all_ok && FileDigest(mine) == want;

  // Peak memory during one download, for two file sizes.
  bool peak_known = ResetPeak();
  long rss = StatusKb("VmRSS:");
  Download small_run = Ours(base + "small.gz", folder + "/ours/small.gz", want_small);
  long small_growth = StatusKb("VmHWM:") - rss;
  peak_known = peak_known && ResetPeak();
  rss = StatusKb("VmRSS:");
  Download large_run = Ours(url, mine, want);
  long large_growth = StatusKb("VmHWM:") - rss;
  all_ok = all_ok && small_run.ok && large_run.ok;

  fs::remove_all(folder);

  double mb = static_cast<double>(kSize) / 1e6;
  auto median = [&](size_t side) { return bench::SpreadOf(sides[side].seconds).median; };
  double ours_s = median(0), one_s = median(1), batch_s = median(2), loopback_s = median(3);
  double per_file_s = (batch_s - one_s) / (kBatch - 1);
  std::printf("download of %.0f MB (200 MiB) from nginx over loopback, %d interleaved rounds\n",
              mb, kRounds);
  for (const bench::Side& side : sides) bench::PrintSide(side);
  std::printf("  nginx and loopback alone (read and thrown away) %7.1f MB/s\n", mb / loopback_s);
  std::printf("  DownloadFile                   %7.1f MB/s\n", mb / ours_s);
  std::printf("  curl -o                        %7.1f MB/s\n", mb / one_s);
  std::printf("  curl -o without its start      %7.1f MB/s\n", mb / per_file_s);
  std::printf("  ratio DownloadFile / curl -o                %5.2fx   target >= %.2fx\n",
              one_s / ours_s, kTarget);
  std::printf("  ratio DownloadFile / curl -o without start  %5.2fx   target >= %.2fx\n",
              per_file_s / ours_s, kTarget);
  if (peak_known) {
    std::printf(
        "  peak memory above the level before one download: %ld kB for %.0f MB, %ld kB for "
        "%.0f MB   target: flat in file size\n",
        small_growth, static_cast<double>(kSmallSize) / 1e6, large_growth, mb);
  } else {
    std::printf("  peak memory: not measurable here (no clear_refs)\n");
  }
  std::printf("  downloads %s\n", all_ok ? "complete and identical" : "FAILED or differ");
  return 0;
}
