// File services against the reference tools, in one run, on payloads of the
// real sizes generated here (nothing is committed):
//
//   XXHashChecksum of a 52 MB file    against  xxhsum -H1
//   Unzip of a 52 MB, 2,332-entry zip against  unzip -q
//   CopyFile of a 52 MB file          against  cp, and cp + sync of the copy
//                                               and its folder (CopyFile's
//                                               flushes)
//
// Each figure is the best of several runs with warm caches. The tools run as
// programs, so their times include starting a process. For the checksum and
// the copy, where that start is a fair part of the time, the tool also runs
// once over kBatch files (hard links to the same bytes): the difference from
// the one-file run, per file, is the tool's time without the start, and the
// "per-file ratio" compares with that. A ratio above 1 means ours is faster.
// Each comparison's target is printed beside its ratio: the checksum at least
// as fast as the tool per file, unpacking at least 1.0x unzip, the copy at
// least as fast as cp + sync (a copy is done once it is on the disk).
// It also prints how much the peak memory of this process grew while hashing,
// which stays flat however large the file.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "plinthkit/logginghelper/logging_helper.h"
#include "updater/utilities/checksum.h"
#include "updater/utilities/file_services.h"
#include "updater/utilities/zipper.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

constexpr size_t kFileSize = 52u << 20;
constexpr int kEntries = 2332;
constexpr int kFolders = 92;
constexpr int kRuns = 9;
constexpr int kBatch = 6;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double BestOf(int runs, const std::function<void()>& prepare, const std::function<void()>& body) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    if (prepare) prepare();
    auto start = Clock::now();
    body();
    best = std::min(best, Seconds(Clock::now() - start));
  }
  return best;
}

// Runs a program with its output discarded; false when it did not exit 0.
bool RunTool(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void WriteRandom(const fs::path& path, size_t size, std::mt19937_64& rng, bool text) {
  std::ofstream out(path, std::ios::binary);
  std::string chunk;
  static const char kWords[][12] = {"var ", "function", " return", "{\n",    "}\n",
                                    "div ", "class=",   "0x1f, ",  "const ", "=> "};
  while (size > 0) {
    chunk.clear();
    size_t n = std::min<size_t>(size, 1 << 16);
    if (text) {
      while (chunk.size() < n) chunk += kWords[rng() % 10];
      chunk.resize(n);
    } else {
      chunk.resize(n);
      for (size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t v = rng();
        std::memcpy(&chunk[i], &v, 8);
      }
    }
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    size -= n;
  }
}

long PeakKb() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Every comparison's target: at least as fast as the tool.
constexpr double kTarget = 1.0;

// `target` is false for a figure that only shows the tool's start.
void Report(const char* what, double ours, double tool, bool target) {
  std::printf("%-30s ours %7.1f ms   tool %7.1f ms   ratio %5.2f", what, ours * 1e3, tool * 1e3,
              tool / ours);
  if (target) std::printf("            target >= %.2f", kTarget);
  std::printf("\n");
}

// The tool's time per file without its start: one run over kBatch files
// against one run over a single file.
void ReportPerFile(const char* what, double ours, double one, double batch, bool target) {
  double per_file = (batch - one) / (kBatch - 1);
  std::printf("%-30s ours %7.1f ms   tool %7.1f ms   per-file ratio %5.2f", what, ours * 1e3,
              per_file * 1e3, per_file / ours);
  if (target) std::printf("   target >= %.2f", kTarget);
  std::printf("\n");
}

}  // namespace

int main() {
  fs::path root = fs::temp_directory_path() / ("zel-bench-" + std::to_string(getpid()));
  fs::create_directories(root);
  plinthkit::logginghelper::Init((root / "logs/updater.log").string(), true, 0, 100, 0, false);
  std::mt19937_64 rng(20240102);

  // The 52 MB file, written in pieces so that this process never holds it.
  fs::path big = root / "big.bin";
  WriteRandom(big, kFileSize, rng, false);

  // The web-client-like tree: folders, compressible scripts and pages,
  // incompressible images; zipped by zip into about 52 MB.
  fs::path tree = root / "tree";
  std::vector<fs::path> folders;
  for (int f = 0; f < kFolders; ++f) {
    fs::path folder = tree / "ZEL" / ("part" + std::to_string(f % 4)) / "f";
    folder += std::to_string(f);  // apart: "f" + std::to_string(f) trips GCC 12's -Wrestrict
    fs::create_directories(folder);
    folders.push_back(folder);
  }
  // Folder entries: ZEL, the four parts and the folders.
  int files = kEntries - 1 - 4 - kFolders;
  for (int i = 0; i < files; ++i) {
    bool text = i % 3 == 0;
    size_t size = text ? 30000 + rng() % 10000 : 28600 + rng() % 10000;
    WriteRandom(folders[i % kFolders] / ("file" + std::to_string(i) + (text ? ".js" : ".png")),
                size, rng, text);
  }
  fs::path archive = root / "web.zip";
  fs::current_path(tree);
  if (!RunTool({"zip", "-q", "-r", archive.string(), "ZEL"})) {
    std::fprintf(stderr, "zip failed; is it installed?\n");
    return 0;
  }
  fs::current_path(root);
  std::printf("payloads: %zu MB file; archive %.1f MB, %d entries\n", kFileSize >> 20,
              static_cast<double>(fs::file_size(archive)) / (1 << 20), kEntries);

  std::vector<std::string> batch;
  for (int i = 0; i < kBatch; ++i) {
    fs::path link = root / ("big." + std::to_string(i));
    fs::create_hard_link(big, link);
    batch.push_back(link.string());
  }

  // Checksum.
  long peak_before = PeakKb();
  uint64_t sum = updater::utilities::XXHashChecksum(big.string());  // also warms the cache
  long peak_after = PeakKb();
  double ours =
      BestOf(kRuns, nullptr, [&] { sum = updater::utilities::XXHashChecksum(big.string()); });
  double tool = BestOf(kRuns, nullptr, [&] { RunTool({"xxhsum", "-H1", big.string()}); });
  std::vector<std::string> hash_batch = {"xxhsum", "-H1"};
  hash_batch.insert(hash_batch.end(), batch.begin(), batch.end());
  double tool_batch = BestOf(kRuns, nullptr, [&] { RunTool(hash_batch); });
  Report("XXHashChecksum vs xxhsum -H1", ours, tool, false);
  ReportPerFile("  without the tool's start", ours, tool, tool_batch, true);
  std::printf("%-34s %ld kB (peak before %ld kB; checksum %llu)\n",
              "peak memory growth while hashing", peak_after - peak_before, peak_before,
              static_cast<unsigned long long>(sum));

  // Unzip.
  fs::path out = root / "out";
  auto clean = [&] { fs::remove_all(out); };
  ours = BestOf(kRuns, clean, [&] {
    plinthkit::Error err = updater::utilities::Unzip(archive.string(), out.string());
    if (!err.ok()) std::fprintf(stderr, "Unzip: %s\n", err.message().c_str());
  });
  tool = BestOf(kRuns, clean, [&] {
    RunTool({"unzip", "-q", archive.string(), "-d", out.string()});
  });
  Report("Unzip vs unzip -q", ours, tool, true);

  // Copy.
  fs::path copy = root / "copy.bin";
  auto remove_copy = [&] { fs::remove(copy); };
  ours = BestOf(kRuns, remove_copy, [&] {
    plinthkit::Error err = updater::utilities::CopyFile(big.string(), copy.string());
    if (!err.ok()) std::fprintf(stderr, "CopyFile: %s\n", err.message().c_str());
  });
  tool = BestOf(kRuns, remove_copy, [&] { RunTool({"cp", big.string(), copy.string()}); });
  fs::path copies = root / "copies";
  auto clean_copies = [&] {
    fs::remove_all(copies);
    fs::create_directory(copies);
  };
  double tool_one = BestOf(kRuns, clean_copies, [&] {
    RunTool({"cp", batch[0], copies.string()});
  });
  std::vector<std::string> copy_batch = {"cp"};
  copy_batch.insert(copy_batch.end(), batch.begin(), batch.end());
  copy_batch.push_back(copies.string());
  tool_batch = BestOf(kRuns, clean_copies, [&] { RunTool(copy_batch); });
  Report("CopyFile vs cp", ours, tool, false);
  ReportPerFile("  without the tool's start", ours, tool_one, tool_batch, false);
  // CopyFile flushes the copy and its folder to the disk before it counts as
  // done; cp leaves both in the page cache. The same work by the tools:
  tool = BestOf(kRuns, remove_copy, [&] {
    RunTool({"sh", "-c", "cp \"$1\" \"$2\" && sync \"$2\" \"$3\"", "sh", big.string(),
             copy.string(), root.string()});
  });
  Report("CopyFile vs cp + sync", ours, tool, true);

  fs::current_path("/");
  fs::remove_all(root);
  return 0;
}
