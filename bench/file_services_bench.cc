// File services against the reference tools, in one run, on payloads of the
// real sizes generated here (nothing is committed):
//
//   XXHashChecksum of a 52 MB file    against  xxhsum -H1
//   Unzip of the web-client archive   against  unzip -q, and cp -r of the
//     (bench/web_archive.h: 3,000           unpacked tree (the limit of the
//     deflated entries, 52 MB packed,       machine: the same files written
//     237 MB unpacked)                      with no inflating at all)
//   CopyFile of a 52 MB file          against  cp, and cp + sync of the copy
//                                               and its folder (CopyFile's
//                                               flushes)
//
// The sides of each comparison run interleaved in the same rounds, the side
// that goes first changing from round to round (bench/rounds.h); each figure
// is the median of the rounds, with their range. The tools run as programs,
// so their times include starting a process. For the checksum and the copy,
// where that start is a fair part of the time, the tool also runs once over
// kBatch files (hard links to the same bytes): the difference from the
// one-file run, per file, is the tool's time without the start, and the
// "per-file ratio" compares with that. A ratio above 1 means ours is faster.
// Each comparison's target is printed beside its ratio. It also prints how
// much the peak memory of this process grew while hashing, which stays flat
// however large the file.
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

#include "bench/rounds.h"
#include "bench/web_archive.h"
#include "plinthkit/logginghelper/logging_helper.h"
#include "updater/utilities/checksum.h"
#include "updater/utilities/file_services.h"
#include "updater/utilities/zipper.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

constexpr size_t kFileSize = 52u << 20;
constexpr int kRounds = 7;
constexpr int kBatch = 6;

double Median(const bench::Side& side) { return bench::SpreadOf(side.seconds).median; }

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

void WriteRandom(const fs::path& path, size_t size, std::mt19937_64& rng) {
  std::ofstream out(path, std::ios::binary);
  std::string chunk;
  while (size > 0) {
    size_t n = std::min<size_t>(size, 1 << 16);
    chunk.resize(n);
    for (size_t i = 0; i + 8 <= n; i += 8) {
      uint64_t v = rng();
      std::memcpy(&chunk[i], &v, 8);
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

// The tool's time per file without its start: one run over kBatch files
// against one run over a single file.
double PerFile(const bench::Side& one, const bench::Side& batch) {
  return (Median(batch) - Median(one)) / (kBatch - 1);
}

}  // namespace

int main() {
  fs::path root = fs::temp_directory_path() / ("zel-bench-" + std::to_string(getpid()));
  fs::create_directories(root);
  plinthkit::logginghelper::Init((root / "logs/updater.log").string(), true, 0, 100, 0, false);
  std::mt19937_64 rng(20240102);

  // The 52 MB file, written in pieces so that this process never holds it.
  fs::path big = root / "big.bin";
  WriteRandom(big, kFileSize, rng);
  const bench::WebArchive web = bench::MakeWebArchive(root);
  std::printf("payloads: %zu MB file; web-client archive %.1f MB packed, %.1f MB unpacked, %zu "
              "entries, all deflated\n",
              kFileSize >> 20, static_cast<double>(fs::file_size(web.archive)) / 1e6,
              static_cast<double>(web.unpacked) / 1e6, web.entries);
  std::printf("%d interleaved rounds, alternating which side goes first; medians and ranges\n",
              kRounds);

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
  std::vector<std::string> hash_batch = {"xxhsum", "-H1"};
  hash_batch.insert(hash_batch.end(), batch.begin(), batch.end());
  std::vector<bench::Side> hashing = {
      {"XXHashChecksum", nullptr, [&] { sum = updater::utilities::XXHashChecksum(big.string()); }},
      {"xxhsum -H1", nullptr, [&] { RunTool({"xxhsum", "-H1", big.string()}); }},
      {"xxhsum -H1 over 6 files", nullptr, [&] { RunTool(hash_batch); }},
  };
  bench::RunRounds(hashing, kRounds);
  std::printf("checksum of a 52 MB file\n");
  for (const bench::Side& side : hashing) bench::PrintSide(side);
  std::printf("  %-34s %6.2fx   target >= 1.00\n", "per-file ratio (without xxhsum's start)",
              PerFile(hashing[1], hashing[2]) / Median(hashing[0]));
  std::printf("  peak memory growth while hashing: %ld kB (peak before %ld kB; checksum %llu)\n",
              peak_after - peak_before, peak_before, static_cast<unsigned long long>(sum));

  // Unzip.
  fs::path out = root / "out";
  auto clean = [&] {
    fs::remove_all(out);
    sync();
  };
  const std::string tree = (web.tree / "ZEL").string();
  std::vector<bench::Side> unpacking = {
      {"Unzip", clean,
       [&] {
         plinthkit::Error err = updater::utilities::Unzip(web.archive.string(), out.string());
         if (!err.ok()) std::fprintf(stderr, "Unzip: %s\n", err.message().c_str());
       }},
      {"unzip -q", clean, [&] { RunTool({"unzip", "-q", web.archive.string(), "-d", out.string()}); }},
      {"cp -r of the unpacked tree (limit)", clean,
       [&] {
         fs::create_directories(out);
         RunTool({"cp", "-r", tree, out.string()});
       }},
  };
  bench::RunRounds(unpacking, kRounds);
  std::printf("unpacking the web-client archive (%u threads)\n", updater::utilities::UnzipThreads());
  for (const bench::Side& side : unpacking) bench::PrintSide(side);
  bench::PrintRatio("Unzip vs unzip -q", unpacking[0], unpacking[1], ">= 3.00");
  bench::PrintRatio("Unzip vs cp -r (limit)", unpacking[0], unpacking[2],
                    ">= 0.67 (within 1.5x)");

  // Copy.
  fs::path copy = root / "copy.bin";
  auto remove_copy = [&] { fs::remove(copy); };
  fs::path copies = root / "copies";
  auto clean_copies = [&] {
    fs::remove_all(copies);
    fs::create_directory(copies);
  };
  std::vector<std::string> copy_batch = {"cp"};
  copy_batch.insert(copy_batch.end(), batch.begin(), batch.end());
  copy_batch.push_back(copies.string());
  std::vector<bench::Side> copying = {
      {"CopyFile", remove_copy,
       [&] {
         plinthkit::Error err = updater::utilities::CopyFile(big.string(), copy.string());
         if (!err.ok()) std::fprintf(stderr, "CopyFile: %s\n", err.message().c_str());
       }},
      {"cp", remove_copy, [&] { RunTool({"cp", big.string(), copy.string()}); }},
      {"cp of 1 file into a folder", clean_copies, [&] { RunTool({"cp", batch[0], copies.string()}); }},
      {"cp of 6 files into a folder", clean_copies, [&] { RunTool(copy_batch); }},
      // CopyFile flushes the copy and its folder to the disk before it counts
      // as done; cp leaves both in the page cache. The same work by the tools:
      {"cp + sync", remove_copy,
       [&] {
         RunTool({"sh", "-c", "cp \"$1\" \"$2\" && sync \"$2\" \"$3\"", "sh", big.string(),
                  copy.string(), root.string()});
       }},
  };
  bench::RunRounds(copying, kRounds);
  std::printf("copy of a 52 MB file\n");
  for (const bench::Side& side : copying) bench::PrintSide(side);
  bench::PrintRatio("CopyFile vs cp", copying[0], copying[1], "none (cp does not flush)");
  std::printf("  %-34s %6.2fx   target none\n", "per-file ratio (without cp's start)",
              PerFile(copying[2], copying[3]) / Median(copying[0]));
  bench::PrintRatio("CopyFile vs cp + sync", copying[0], copying[4], ">= 1.00");

  fs::current_path("/");
  fs::remove_all(root);
  return 0;
}
