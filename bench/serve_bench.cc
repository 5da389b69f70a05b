// Serving the web-client archive from the local file server, against a
// reference web server serving the same bytes from disk in the same run
// (python3 -m http.server). The clients are curl processes. A synthetic archive of the real size is made on the
// fly: 2,332 stored entries, about 52 MB.
//
// Prints the throughput of one client downloading several times in a row and
// of 16 clients downloading at once, the ratio of the two servers (above 1:
// the local file server is faster), and how much the benchmark's own memory
// grew while its server answered (the box is never copied: a download streams
// from the box's bytes). Prints figures; never fails on them.
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_server.h"
#include "platform/resource_box.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kArchiveTarget = 51944724;
constexpr int kEntries = 2332;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// ZEL/ with four client folders and 2,327 files of random bytes, stored.
fs::path MakeArchive(const fs::path& work) {
  const char* clients[] = {"biometricClient", "learnerClient", "lfClient", "localContentCreator"};
  int files = kEntries - 5;
  // About 150 bytes of headers go with each entry.
  size_t each = (kArchiveTarget - 150 * kEntries) / static_cast<size_t>(files);
  std::mt19937_64 random(42);
  std::string bytes(each, '\0');
  for (int i = 0; i < files; ++i) {
    for (size_t j = 0; j + 8 <= bytes.size(); j += 8) {
      uint64_t value = random();
      std::memcpy(&bytes[j], &value, 8);
    }
    fs::path folder = work / "src" / "ZEL" / clients[i % 4];
    fs::create_directories(folder);
    std::ofstream(folder / ("file" + std::to_string(i) + ".bin"), std::ios::binary) << bytes;
  }
  std::string command = "cd '" + (work / "src").string() + "' && zip -q -r -0 '" +
                        (work / "web" / "ZEL.zip").string() + "' ZEL";
  fs::create_directories(work / "web");
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "serve_bench: zip failed\n");
    std::exit(1);
  }
  return work / "web" / "ZEL.zip";
}

long ResidentKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return -1;
}

// Seconds for `clients` clients (curl processes) each downloading `rounds`
// times over one connection; every body must have `size` bytes.
double Download(int port, int clients, int rounds, size_t size) {
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/ZEL.zip";
  std::string command = "curl -s -w '%{size_download}\\n'";
  for (int r = 0; r < rounds; ++r) command += " -o /dev/null " + url;
  std::atomic<bool> short_body{false};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      FILE* curl = popen(command.c_str(), "r");
      if (curl == nullptr) {
        short_body = true;
        return;
      }
      unsigned long long received = 0;
      int bodies = 0;
      while (std::fscanf(curl, "%llu", &received) == 1) {
        if (received != size) short_body = true;
        ++bodies;
      }
      if (pclose(curl) != 0 || bodies != rounds) short_body = true;
    });
  }
  for (auto& thread : threads) thread.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (short_body) std::fprintf(stderr, "serve_bench: a download came back short\n");
  return seconds;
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

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

}  // namespace

int main() {
  fs::path work = fs::temp_directory_path() / ("zel-serve-bench-" + std::to_string(getpid()));
  fs::create_directories(work);
  fs::path archive = MakeArchive(work);
  const std::string bytes = ReadFile(archive);
  fs::remove_all(work / "src");

  platform::BoxTime now = std::chrono::system_clock::now();
  platform::ResourceBox box("executables", now, {{"", now, {{"ZEL.zip", false}}}},
                            {{"ZEL.zip", bytes, now}});
  platform::HttpFileServer server(box);
  if (platform::Error err = server.Listen(0); !err.ok()) {
    std::fprintf(stderr, "serve_bench: %s\n", err.message().c_str());
    return 1;
  }
  std::thread serving([&] { server.Serve(); });

  const char* python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  int reference_port = FreePort();
  pid_t reference = fork();
  if (reference == 0) {
    std::string port_text = std::to_string(reference_port);
    std::string folder = (work / "web").string();
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execlp(python, python, "-m", "http.server", port_text.c_str(), "--bind", "127.0.0.1",
           "--directory", folder.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (!WaitForPort(server.port()) || !WaitForPort(reference_port)) {
    std::fprintf(stderr, "serve_bench: a server did not come up\n");
    kill(reference, SIGKILL);
    return 1;
  }

  std::printf("archive: %zu bytes, %d entries; reference: %s -m http.server (from disk)\n",
              bytes.size(), kEntries, python);
  long rss_before = ResidentKb("VmRSS:");
  struct Scenario {
    const char* what;
    int clients;
    int rounds;
  } scenarios[] = {{"1 client, 10 downloads in a row", 1, 10}, {"16 clients at once, 2 each", 16, 2}};
  std::printf("%-34s %12s %12s %8s\n", "scenario", "ours MB/s", "ref MB/s", "ratio");
  for (const Scenario& s : scenarios) {
    double best_ours = 1e9;
    double best_ref = 1e9;
    for (int trial = 0; trial < 5; ++trial) {
      best_ours = std::min(best_ours, Download(server.port(), s.clients, s.rounds, bytes.size()));
      best_ref = std::min(best_ref, Download(reference_port, s.clients, s.rounds, bytes.size()));
    }
    double megabytes = static_cast<double>(bytes.size()) * s.clients * s.rounds / 1e6;
    std::printf("%-34s %12.0f %12.0f %8.2f\n", s.what, megabytes / best_ours, megabytes / best_ref,
                best_ref / best_ours);
  }
  long rss_after = ResidentKb("VmRSS:");
  std::printf("benchmark's resident memory: %ld kB before serving, %ld kB after (box %zu kB)\n",
              rss_before, rss_after, bytes.size() / 1024);

  kill(reference, SIGTERM);
  waitpid(reference, nullptr, 0);
  server.Stop();
  serving.join();
  fs::remove_all(work);
  return 0;
}
