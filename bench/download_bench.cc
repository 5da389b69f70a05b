// Downloading the release archive from a loopback server: the download
// helper against `curl -o`, in one run, with the peak memory of this process.
//
// A 52 MB file of pseudo-random bytes is served by a web server in a child
// process (so that its copy of the file does not count against ours). Each
// round downloads it once with DownloadFile and once with curl; the medians
// and their ratio are printed. Figures only; nothing fails.
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/xxhash64.h"
#include "plinthkit/downloadhelper/download_helper.h"
#include "plinthkit/logginghelper/logging_helper.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kSize = 52 * 1000 * 1000;
constexpr int kRounds = 5;

void WriteRandomFile(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> block(1 << 17);
  uint64_t state = 0x9E3779B97F4A7C15ull;
  size_t written = 0;
  while (written < kSize) {
    for (auto& word : block) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      word = state;
    }
    size_t n = std::min(kSize - written, block.size() * sizeof(uint64_t));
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

// Starts the web server in a child process; gives its pid and port.
pid_t StartServer(const std::string& folder, int* port) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    httplib::Server server;
    server.set_mount_point("/", folder);
    int chosen = server.bind_to_any_port("127.0.0.1");
    if (write(fds[1], &chosen, sizeof chosen) != sizeof chosen) _exit(1);
    close(fds[1]);
    server.listen_after_bind();
    _exit(0);
  }
  close(fds[1]);
  if (read(fds[0], port, sizeof *port) != sizeof *port) *port = 0;
  close(fds[0]);
  return pid;
}

double RunCurl(const std::string& url, const std::string& destination) {
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execlp("curl", "curl", "-s", "-f", "-o", destination.c_str(), url.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

long PeakKilobytes() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  std::string folder = (fs::temp_directory_path() / "zel-download-bench").string();
  fs::remove_all(folder);
  fs::create_directories(folder + "/served/bin/TARNUpdate/2.0");
  std::string source = folder + "/served/bin/TARNUpdate/2.0/windows-amd64.gz";
  WriteRandomFile(source);
  uint64_t want = FileDigest(source);

  int port = 0;
  pid_t server = StartServer(folder + "/served", &port);
  if (server <= 0 || port <= 0) {
    std::printf("download_bench: could not start the web server\n");
    return 0;
  }
  plinthkit::logginghelper::Init(folder + "/logs/updater.log", true, 0, 100, 0, false);
  std::string url =
      "http://127.0.0.1:" + std::to_string(port) + "/bin/TARNUpdate/2.0/windows-amd64.gz";

  long peak_before = PeakKilobytes();
  std::vector<double> ours, curl;
  bool all_ok = true;
  for (int round = 0; round < kRounds; ++round) {
    std::string mine = folder + "/ours/windows-amd64.gz";
    auto start = Clock::now();
    auto [success, err] = plinthkit::downloadhelper::DownloadFile(url, mine, "NA", 1);
    ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    all_ok = all_ok && success && FileDigest(mine) == want;

    std::string theirs = folder + "/curl.gz";
    fs::remove(theirs);
    double seconds = RunCurl(url, theirs);
    if (seconds < 0) {
      std::printf("download_bench: curl failed\n");
      all_ok = false;
      seconds = 0;
    }
    curl.push_back(seconds);
  }
  long peak_after = PeakKilobytes();

  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  fs::remove_all(folder);

  double mb = static_cast<double>(kSize) / 1e6;
  double ours_median = Median(ours), curl_median = Median(curl);
  std::printf("download of %.0f MB over loopback, median of %d rounds\n", mb, kRounds);
  std::printf("  DownloadFile  %7.3f s  %7.1f MB/s\n", ours_median, mb / ours_median);
  std::printf("  curl -o       %7.3f s  %7.1f MB/s\n", curl_median, mb / curl_median);
  std::printf("  ratio DownloadFile / curl: %.2f (below 1 is faster)\n", ours_median / curl_median);
  std::printf("  peak memory of this process: %ld kB before, %ld kB after (+%ld kB)\n", peak_before,
              peak_after, peak_after - peak_before);
  std::printf("  downloads %s\n", all_ok ? "complete and identical" : "FAILED or differ");
  return 0;
}
