// The self-update's replacement of a 90 MB executable, with everything it
// makes durable, against the same bytes put on the disk by reference tools in
// the same run.
//
// Ours: ExecutableReplacer::Replace of an installed program with a new image
// held in memory (as the update step holds it): the ".new" file written and
// fsynced, the ".old" link, the rename over the program, the folder fsynced,
// ".old" deleted.
// Reference (the limit of the machine): `cp` of the same image (a file in the
// page cache) to a new file in the same folder, then `sync` of that file, in
// one shell; and, doing the same durable steps as ours, cp + sync + mv over
// the program + sync of the folder.
//
// The image is /bin/true padded with random bytes to 90 MB. Each run starts
// from the old program in place and the disk synced; the sides run
// interleaved in the same rounds, the one that goes first changing from round
// to round (bench/rounds.h). Prints the median and range of each, the ratio
// of the medians (ours over the reference: below 1.5 meets the target) and
// never fails on the figures.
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

#include "bench/rounds.h"
#include "platform/replacer.h"

namespace {

namespace fs = std::filesystem;
constexpr size_t kImageSize = 90 * 1000 * 1000;
constexpr int kRounds = 7;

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
  const std::string copy_and_sync =
      "cp '" + image_file.string() + "' '" + copy.string() + "' && sync '" + copy.string() + "'";
  const std::string durable = copy_and_sync + " && mv '" + copy.string() + "' '" +
                              program.string() + "' && sync '" + install.string() + "'";
  bool failed = false;
  auto fresh = [&] {
    WriteFile(program, old_image);
    fs::remove(copy);
    sync();
  };
  auto shell = [&](const std::string& command) {
    if (std::system(command.c_str()) != 0) failed = true;
  };
  std::vector<bench::Side> sides = {
      {"replacement", fresh,
       [&] {
         platform::ExecutableReplacer::ReplaceResult result = replacer.Replace(new_image);
         if (!result.err.ok() || !result.rollback_err.ok()) {
           std::fprintf(stderr, "replace_bench: %s %s\n", result.err.message().c_str(),
                        result.rollback_err.message().c_str());
           failed = true;
         }
       }},
      {"cp + sync (limit)", fresh, [&] { shell(copy_and_sync); }},
      {"cp + sync + mv + folder sync", fresh, [&] { shell(durable); }},
  };
  bench::RunRounds(sides, kRounds);
  fs::remove_all(work);
  if (failed) {
    std::fprintf(stderr, "replace_bench: a run failed\n");
    return 1;
  }

  std::printf("replacement of a %zu-byte image (write, fsync, link, rename, folder fsync), %d "
              "interleaved rounds\n",
              kImageSize, kRounds);
  for (const bench::Side& side : sides) bench::PrintSide(side);
  double ours = bench::SpreadOf(sides[0].seconds).median;
  std::printf("  %-34s %6.2fx   target <= 1.50x\n", "replacement / cp+sync (medians)",
              ours / bench::SpreadOf(sides[1].seconds).median);
  std::printf("  %-34s %6.2fx   (the same durable steps)\n", "replacement / cp+sync+mv+sync",
              ours / bench::SpreadOf(sides[2].seconds).median);
  return 0;
}
