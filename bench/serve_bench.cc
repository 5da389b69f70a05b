// Serving box files from the local file server, against nginx serving the
// same bytes from disk (sendfile on) in the same run. The load is wrk with
// kept-alive connections (1, 16 and 64 of them) for four files of the sizes
// the box holds: 218 bytes, 2 KB, 2 MB and 52 MB.
//
// Each row is measured in rounds (ZEL_BENCH_ROUNDS, at least 5), both
// servers in every round, the one that goes first alternating, so that a
// machine's drift falls on both sides alike. Prints per row the median over
// the rounds of both servers' requests/s and MB/s, the median ratio (above
// 1: the local file server is faster) with the range of the rounds' ratios
// beside it, both servers' median p99 latency (wrk --latency), and the row's
// target: at least 1.0 on the large files (throughput), at least 0.5 on the
// small ones (requests/s). Both servers run with one worker per core. Prints
// figures; never fails on them. ZEL_BENCH_SECONDS sets the length of each
// measurement (default 3).
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/nginx_server.h"
#include "platform/http_server.h"
#include "platform/resource_box.h"

namespace {

namespace fs = std::filesystem;

struct File {
  const char* name;
  size_t size;
  bool large;
};

const File kFiles[] = {
    {"sync_client.json", 218, false},
    {"windows-amd64.json", 2048, false},
    {"ZELLauncher.exe", 2 * 1024 * 1024, true},
    {"ZEL.zip", 51944724, true},
};
const int kConnections[] = {1, 16, 64};

std::string RandomBytes(size_t size, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(random() & 0xff);
  return bytes;
}

bool WaitForPort(int port) {
  for (int i = 0; i < 500; ++i) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(std::chrono::seconds(1));
    if (client.Head("/")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

struct Load {
  double requests_per_second = 0;
  double p99_ms = 0;
  bool failed = false;
};

// "1.23ms", "450.00us", "1.20s" in milliseconds.
double Milliseconds(const char* text) {
  char* end = nullptr;
  double value = std::strtod(text, &end);
  if (std::strncmp(end, "us", 2) == 0) return value / 1000;
  if (std::strncmp(end, "ms", 2) == 0) return value;
  if (std::strncmp(end, "s", 1) == 0) return value * 1000;
  if (std::strncmp(end, "m", 1) == 0) return value * 60000;
  return value;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  if (n == 0) return 0;
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// wrk against `port` for `file` with `connections` kept-alive connections.
Load RunWrk(int port, const File& file, int connections, int seconds) {
  int threads = std::min(connections, 4);
  std::string command = "wrk -t" + std::to_string(threads) + " -c" + std::to_string(connections) +
                        " -d" + std::to_string(seconds) +
                        "s --latency --timeout 60s http://127.0.0.1:" + std::to_string(port) + "/" +
                        file.name + " 2>&1";
  Load load;
  FILE* wrk = popen(command.c_str(), "r");
  if (wrk == nullptr) {
    load.failed = true;
    return load;
  }
  char line[512];
  while (std::fgets(line, sizeof line, wrk) != nullptr) {
    if (std::strncmp(line, "Requests/sec:", 13) == 0)
      load.requests_per_second = std::atof(line + 13);
    const char* p99 = std::strstr(line, "99%");
    if (p99 != nullptr && p99 - line < 8) {
      const char* value = p99 + 3;
      while (*value == ' ' || *value == '\t') ++value;
      load.p99_ms = Milliseconds(value);
    }
    if (std::strstr(line, "Non-2xx") != nullptr || std::strstr(line, "Socket errors") != nullptr) {
      std::fprintf(stderr, "serve_bench: %s", line);
    }
  }
  if (pclose(wrk) != 0) load.failed = true;
  return load;
}

}  // namespace

int main() {
  int seconds = 3;
  if (const char* text = std::getenv("ZEL_BENCH_SECONDS")) seconds = std::max(1, std::atoi(text));
  int rounds = 5;
  if (const char* text = std::getenv("ZEL_BENCH_ROUNDS")) rounds = std::max(5, std::atoi(text));
  if (std::system("command -v wrk >/dev/null") != 0 || !fs::exists("/usr/sbin/nginx")) {
    std::fprintf(stderr, "serve_bench: needs wrk and nginx (scripts/setup-deps)\n");
    return 1;
  }
  fs::path work = fs::temp_directory_path() / ("zel-serve-bench-" + std::to_string(getpid()));
  fs::path web = work / "web";
  fs::create_directories(web);
  std::vector<std::string> contents;
  for (const File& file : kFiles) {
    contents.push_back(RandomBytes(file.size, file.size));
    std::ofstream(web / file.name, std::ios::binary) << contents.back();
  }

  platform::BoxTime now = std::chrono::system_clock::now();
  std::vector<platform::BoxFile> box_files;
  std::vector<platform::BoxFolder::Entry> entries;
  for (size_t i = 0; i < std::size(kFiles); ++i) {
    box_files.push_back({kFiles[i].name, contents[i], now});
    entries.push_back({kFiles[i].name, false});
  }
  platform::ResourceBox box("executables", now, {{"", now, entries}}, box_files);
  platform::HttpFileServer server(box);
  if (platform::Error err = server.Listen(0); !err.ok()) {
    std::fprintf(stderr, "serve_bench: %s\n", err.message().c_str());
    return 1;
  }
  std::thread serving([&] { server.Serve(); });

  fs::permissions(work, fs::perms(0755));
  bench::NginxServer nginx(web.string(), 0);
  if (!nginx.ok()) {
    std::fprintf(stderr, "serve_bench: %s\n", nginx.error().c_str());
    return 1;
  }
  const int nginx_port = nginx.port();
  if (!WaitForPort(server.port())) {
    std::fprintf(stderr, "serve_bench: the local file server did not come up\n");
    return 1;
  }
  // Both serve the same bytes.
  for (size_t i = 0; i < std::size(kFiles); ++i) {
    for (int port : {server.port(), nginx_port}) {
      auto res = httplib::Client("127.0.0.1", port).Get(std::string("/") + kFiles[i].name);
      if (!res || res->status != 200 || res->body != contents[i]) {
        std::fprintf(stderr, "serve_bench: port %d serves %s wrongly\n", port, kFiles[i].name);
        return 1;
      }
    }
  }

  std::printf(
      "wrk, kept-alive connections, %d s per measurement, median of %d rounds (sides "
      "interleaved, first side alternating); %u cores; nginx (sendfile on, worker_processes "
      "auto)\n",
      seconds, rounds, std::thread::hardware_concurrency());
  std::printf("%-20s %9s %5s %11s %9s %11s %9s %6s %-11s %8s %8s %s\n", "file", "bytes", "conns",
              "ours req/s", "ours MB/s", "nginx req/s", "nginx MB/s", "ratio", "range", "ours p99",
              "ngx p99", "target");
  for (const File& file : kFiles) {
    for (int connections : kConnections) {
      std::vector<double> ours_rps, theirs_rps, ratios, ours_p99, theirs_p99;
      bool failed = false;
      for (int round = 0; round < rounds; ++round) {
        Load ours, theirs;
        if (round % 2 == 0) {
          ours = RunWrk(server.port(), file, connections, seconds);
          theirs = RunWrk(nginx_port, file, connections, seconds);
        } else {
          theirs = RunWrk(nginx_port, file, connections, seconds);
          ours = RunWrk(server.port(), file, connections, seconds);
        }
        failed = failed || ours.failed || theirs.failed;
        ours_rps.push_back(ours.requests_per_second);
        theirs_rps.push_back(theirs.requests_per_second);
        ratios.push_back(theirs.requests_per_second > 0
                             ? ours.requests_per_second / theirs.requests_per_second
                             : 0);
        ours_p99.push_back(ours.p99_ms);
        theirs_p99.push_back(theirs.p99_ms);
      }
      double ours_median = Median(ours_rps);
      double theirs_median = Median(theirs_rps);
      auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
      char range[32];
      std::snprintf(range, sizeof range, "%.2f-%.2f", *low, *high);
      auto size = static_cast<double>(file.size);
      std::printf("%-20s %9zu %5d %11.0f %9.1f %11.0f %9.1f %6.2f %-11s %6.2fms %6.2fms %s%s\n",
                  file.name, file.size, connections, ours_median, ours_median * size / 1e6,
                  theirs_median, theirs_median * size / 1e6, Median(ratios), range,
                  Median(ours_p99), Median(theirs_p99),
                  file.large ? ">= 1.0 (MB/s)" : ">= 0.5 (req/s)", failed ? "  (wrk failed)" : "");
      std::fflush(stdout);
    }
  }

  server.Stop();
  serving.join();
  fs::remove_all(work);
  return 0;
}
