// The self-update's replacement of a 90 MB executable, with everything it
// makes durable, against the same bytes put on the disk by reference tools in
// the same run.
//
// Ours: ExecutableReplacer::Replace of an installed program with a new image
// held in memory (as the update step holds it): the ".new" file written and
// fsynced, the ".old" link, the rename over the program, the folder fsynced,
// ".old" deleted.
// Reference: `cp` of the same image (a file in the page cache) to a new file
// in the same folder, then `sync` of that file, in one shell.
//
// The image is /bin/true padded with random bytes to 90 MB. Each round starts
// from the old program in place and the disk synced; prints the best of
// several rounds for each, the ratio (ours over the reference: below 1.5
// meets the target) and never fails on the figures.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "platform/replacer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kImageSize = 90 * 1000 * 1000;
constexpr int kRounds = 5;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

std::string MakeImage(uint64_t seed) {
  std::string bytes = ReadFile("/bin/true");
  std::mt19937_64 random(seed);
  std::string padding(kImageSize - bytes.size(), '\0');
  for (size_t j = 0; j + 8 <= padding.size(); j += 8) {
    uint64_t value = random();
    std::memcpy(&padding[j], &value, 8);
  }
  return bytes + padding;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  char folder_template[] = "/tmp/replace_bench-XXXXXX";
  if (mkdtemp(folder_template) == nullptr) {
    std::perror("replace_bench: mkdtemp");
    return 1;
  }
  const fs::path work = folder_template;
  const fs::path install = work / "install";
  fs::create_directories(install);
  const fs::path program = install / "zel-server";
  const fs::path image_file = work / "image";
  const fs::path copy = install / "copy";

  const std::string old_image = MakeImage(1);
  const std::string new_image = MakeImage(2);
  WriteFile(image_file, new_image);

  platform::ExecutableReplacer replacer(platform::PathResult{program.string(), platform::Error()});
  const std::string reference =
      "cp '" + image_file.string() + "' '" + copy.string() + "' && sync '" + copy.string() + "'";

  double best_ours = 1e9;
  double best_reference = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    WriteFile(program, old_image);
    fs::remove(copy);
    sync();
    Clock::time_point start = Clock::now();
    platform::ExecutableReplacer::ReplaceResult result = replacer.Replace(new_image);
    double ours = Seconds(Clock::now() - start);
    if (!result.err.ok() || !result.rollback_err.ok()) {
      std::fprintf(stderr, "replace_bench: %s %s\n", result.err.message().c_str(),
                   result.rollback_err.message().c_str());
      fs::remove_all(work);
      return 1;
    }

    sync();
    start = Clock::now();
    int status = std::system(reference.c_str());
    double theirs = Seconds(Clock::now() - start);
    if (status != 0) {
      std::fprintf(stderr, "replace_bench: the reference failed (%d)\n", status);
      fs::remove_all(work);
      return 1;
    }
    std::printf("round %d: replacement %.3f s, cp+sync %.3f s\n", round + 1, ours, theirs);
    best_ours = std::min(best_ours, ours);
    best_reference = std::min(best_reference, theirs);
  }
  fs::remove_all(work);

  std::printf(
      "replacement of a %zu-byte image (write, fsync, link, rename, folder fsync): %.3f s\n",
      kImageSize, best_ours);
  std::printf("cp + sync of the same file: %.3f s\n", best_reference);
  std::printf("ratio (replacement / cp+sync): %.2fx\n", best_ours / best_reference);
  std::printf("target: no slower than 1.5x cp+sync\n");
  return 0;
}
