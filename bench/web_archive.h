// A web-client archive like the real one, made on the fly for the unpacking
// and installation benchmarks (never committed): "ZEL/" with the four client
// folders and nested folders below them, about 3,000 entries, every file
// deflated by zip, text-like content (lines of script drawn from a small
// working set that changes as a file goes on, so that it packs about 4.5:1,
// as scripts and pages do), sizes drawn from a log-normal distribution
// (a median near 20 KB, a few files of megabytes), 237 MB unpacked and about
// 52 MB packed. Header only, for bench/ alone.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace bench {

struct WebArchive {
  std::filesystem::path archive;  // the zip file
  std::filesystem::path tree;     // the same files unpacked: tree / "ZEL" / ...
  size_t entries = 0;             // folders and files
  uint64_t unpacked = 0;          // bytes of all files
};

namespace web_archive_detail {

constexpr uint64_t kUnpacked = 237ull * 1000 * 1000;
constexpr int kFiles = 2900;
constexpr int kFoldersPerClient = 24;

class TextMaker {
 public:
  explicit TextMaker(uint64_t seed) : random_(seed) {
    for (int i = 0; i < 3000; ++i) {
      std::string word;
      int length = 2 + static_cast<int>(random_() % 9);
      for (int j = 0; j < length; ++j) word += static_cast<char>('a' + random_() % 26);
      vocabulary_.push_back(word);
    }
    for (int i = 0; i < 300; ++i) working_.push_back(Line());
  }

  std::string Make(size_t size) {
    std::string text;
    text.reserve(size + 256);
    std::uniform_real_distribution<double> unit(0, 1);
    while (text.size() < size) {
      size_t at = random_() % working_.size();
      if (unit(random_) < 0.15) working_[at] = Line();
      text += working_[at];
    }
    text.resize(size);
    return text;
  }

 private:
  std::string Line() {
    static const char* const kSeparators[] = {" ", " ", " ", ".", "(", ")", ", ", " = "};
    std::uniform_real_distribution<double> unit(0, 1);
    std::string line;
    int words = 4 + static_cast<int>(random_() % 11);
    for (int i = 0; i < words; ++i) {
      double u = unit(random_);
      line += vocabulary_[static_cast<size_t>(vocabulary_.size() * u * u)];
      line += kSeparators[random_() % 8];
    }
    return line + ";\n";
  }

  std::mt19937_64 random_;
  std::vector<std::string> vocabulary_;
  std::vector<std::string> working_;
};

}  // namespace web_archive_detail

// Makes work/"web-tree" and work/"ZEL.zip" (zip -q -r, deflated); exits when
// zip fails.
inline WebArchive MakeWebArchive(const std::filesystem::path& work) {
  namespace fs = std::filesystem;
  using namespace web_archive_detail;
  WebArchive made;
  made.tree = work / "web-tree";
  made.archive = work / "ZEL.zip";
  fs::remove_all(made.tree);
  fs::remove(made.archive);

  const char* clients[] = {"biometricClient", "learnerClient", "lfClient", "localContentCreator"};
  std::vector<fs::path> folders;
  for (const char* client : clients) {
    for (int f = 0; f < kFoldersPerClient; ++f) {
      fs::path folder = made.tree / "ZEL" / client;
      if (f > 0) folder /= "m" + std::to_string(f / 6);
      if (f % 6 != 0) folder /= "part" + std::to_string(f);
      fs::create_directories(folder);
      folders.push_back(folder);
    }
  }
  // Log-normal sizes, scaled to the unpacked total.
  std::mt19937_64 random(20240102);
  std::lognormal_distribution<double> size_of(std::log(20000.0), 1.6);
  std::vector<double> sizes;
  double sum = 0;
  for (int i = 0; i < kFiles; ++i) {
    sizes.push_back(std::min(size_of(random), 12e6));
    sum += sizes.back();
  }
  TextMaker text(7);
  const char* suffixes[] = {".js", ".html", ".css", ".json", ".svg"};
  for (int i = 0; i < kFiles; ++i) {
    size_t size = static_cast<size_t>(sizes[i] * static_cast<double>(kUnpacked) / sum);
    fs::path path = folders[random() % folders.size()] / ("f" + std::to_string(i) + suffixes[i % 5]);
    std::string bytes = text.Make(size);
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
    made.unpacked += size;
  }
  std::string command = "cd '" + made.tree.string() + "' && zip -q -r '" + made.archive.string() +
                        "' ZEL";
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "zip failed; is it installed?\n");
    std::exit(1);
  }
  size_t dirs = 0;
  for (auto it = fs::recursive_directory_iterator(made.tree); it != fs::end(it); ++it) {
    if (it->is_directory()) ++dirs;
  }
  made.entries = dirs + kFiles;
  return made;
}

}  // namespace bench
