// A first-run installation of full-size artifacts, against the same work done
// by reference tools in the same run.
//
// Ours: in an empty installation folder, one artifact check
// (checkAndExtractArtifacts): the manifest and every artifact fetched from
// the local file server into the downloads folder, copied into the framework
// folder, the web-client archive unpacked into the web folder, the launcher
// copied to its running copy and started.
// Reference: curl for the four fetches from the same local file server, cp
// for the copies, unzip -q for the unpacking, chmod and the running copy started,
// in one shell.
//
// The payload is synthetic and made on the fly: a web-client archive of
// 2,332 stored entries (about 52 MB), a 33 MB launcher (a small program
// padded with random bytes, so that it starts and ends at once) and the sync
// settings. Prints the best of several runs, the ratio (above 1: ours is
// faster) beside its target (at least 1.0: as fast as the tools) and how far
// the process's resident memory rose above its level before the run (the box
// itself is in memory already). Never fails on the figures.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/peak_memory.h"
#include "platform/resource_box.h"
#include "platform/xxhash64.h"
#include "plinthkit/logginghelper/logging_helper.h"
#include "updater/local_server.h"
#include "updater/resource_box.h"
#include "updater/resourcebox/box_registry.h"
#include "updater/selfupdate/artifact_check.h"

namespace {

namespace fs = std::filesystem;
using bench::ResetPeak;
using bench::StatusKb;
using Clock = std::chrono::steady_clock;

constexpr size_t kArchiveTarget = 51944724;
constexpr int kEntries = 2332;
constexpr size_t kLauncherSize = 33 * 1000 * 1000;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void Fill(std::mt19937_64& random, std::string& bytes) {
  for (size_t j = 0; j + 8 <= bytes.size(); j += 8) {
    uint64_t value = random();
    std::memcpy(&bytes[j], &value, 8);
  }
}

// ZEL/ with four client folders and 2,327 files of random bytes, stored.
std::string MakeArchive(const fs::path& work) {
  const char* clients[] = {"biometricClient", "learnerClient", "lfClient", "localContentCreator"};
  int files = kEntries - 5;
  size_t each = (kArchiveTarget - 150 * kEntries) / static_cast<size_t>(files);
  std::mt19937_64 random(42);
  std::string bytes(each, '\0');
  for (int i = 0; i < files; ++i) {
    Fill(random, bytes);
    fs::path folder = work / "src" / "ZEL" / clients[i % 4];
    fs::create_directories(folder);
    std::ofstream(folder / ("file" + std::to_string(i) + ".bin"), std::ios::binary) << bytes;
  }
  std::string command = "cd '" + (work / "src").string() + "' && zip -q -r -0 '" +
                        (work / "ZEL.zip").string() + "' ZEL";
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "artifact_install_bench: zip failed\n");
    std::exit(1);
  }
  fs::remove_all(work / "src");
  return ReadFile(work / "ZEL.zip");
}

std::string MakeLauncher() {
  std::string bytes = ReadFile("/bin/true");
  std::mt19937_64 random(7);
  std::string padding(kLauncherSize - bytes.size(), '\0');
  Fill(random, padding);
  return bytes + padding;
}

std::string Manifest(const std::string& launcher, const std::string& archive,
                     const std::string& settings) {
  auto entry = [](const char* id, const char* name, const std::string& bytes) {
    std::string file = name;
    return nlohmann::json{{"softwareId", id},
                          {"artifactName", file},
                          {"hashChecksum", std::to_string(platform::Xxh64(bytes))},
                          {"centerInfoUrl", "NA"},
                          {"statusCheckingUrl", "NA"},
                          {"oldFilePath", "./metabase/ro/framework/" + file},
                          {"downloadFilePath", "./metabase/ro/downloads/" + file},
                          {"newFilePath", "./metabase/ro/framework/" + file},
                          {"requireStatusChecking", false}};
  };
  nlohmann::json entries =
      nlohmann::json::array({{{"softwareId", "TARN-Updater"},
                              {"artifactName", "TARNUpdater.exe"},
                              {"hashChecksum", "1"},
                              {"oldFilePath", "NA"},
                              {"downloadFilePath", "NA"},
                              {"newFilePath", "NA"}},
                             entry("TARN-ZEL", "ZELLauncher.exe", launcher),
                             entry("ZEL-Client", "ZEL.zip", archive),
                             entry("Sync-Client", "sync_client.json", settings)});
  return entries.dump();
}

// A fresh, empty installation folder, entered.
fs::path FreshFolder(const fs::path& work, const char* name) {
  fs::current_path(work);
  fs::remove_all(work / name);
  fs::create_directories(work / name);
  fs::current_path(work / name);
  return work / name;
}

bool SameTree(const fs::path& a, const fs::path& b) {
  std::string command = "diff -r -q '" + a.string() + "' '" + b.string() + "' >/dev/null";
  return std::system(command.c_str()) == 0;
}

}  // namespace

int main() {
  fs::path work = fs::temp_directory_path() / ("zel-install-bench-" + std::to_string(getpid()));
  fs::create_directories(work);
  const std::string archive = MakeArchive(work);
  const std::string launcher = MakeLauncher();
  const std::string settings = "{\"syncIntervalMinutes\":15,\"server\":\"http://localhost:4337\"}";
  const std::string manifest = Manifest(launcher, archive, settings);

  platform::BoxTime now = std::chrono::system_clock::now();
  std::vector<platform::BoxFolder::Entry> names;
  for (const char* name :
       {"ZEL.zip", "ZELLauncher.exe", "sync_client.json", "windows-amd64.json"}) {
    names.push_back({name, false});
  }
  updater::resourcebox::RegisterBox(platform::ResourceBox(updater::kExecutablesBox, now,
                                                          {{"", now, names}},
                                                          {{"ZEL.zip", archive, now},
                                                           {"ZELLauncher.exe", launcher, now},
                                                           {"sync_client.json", settings, now},
                                                           {"windows-amd64.json", manifest, now}}));
  plinthkit::logginghelper::Init((work / "logs" / "updater.log").string(), true, 0, 100, 0, false);
  updater::StartServer();

  const std::string base = "http://127.0.0.1:8888/";
  const std::string reference =
      "mkdir -p metabase/ro/downloads metabase/ro/framework metabase/ro/web"
      " && curl -s -o windows-amd64.json " +
      base +
      "windows-amd64.json"
      " && curl -s -o metabase/ro/downloads/ZELLauncher.exe " +
      base +
      "ZELLauncher.exe"
      " && curl -s -o metabase/ro/downloads/ZEL.zip " +
      base +
      "ZEL.zip"
      " && curl -s -o metabase/ro/downloads/sync_client.json " +
      base +
      "sync_client.json"
      " && cp metabase/ro/downloads/ZELLauncher.exe metabase/ro/downloads/ZEL.zip"
      " metabase/ro/downloads/sync_client.json metabase/ro/framework/"
      " && unzip -q -o metabase/ro/framework/ZEL.zip -d metabase/ro/web"
      " && cp metabase/ro/framework/ZELLauncher.exe ./rsvrsoasvmnnhg.pass"
      " && chmod 755 ./rsvrsoasvmnnhg.pass && ./rsvrsoasvmnnhg.pass launcher";

  std::printf("payload: archive %zu bytes (%d entries), launcher %zu bytes, settings %zu bytes\n",
              archive.size(), kEntries, launcher.size(), settings.size());
  std::printf("reference: curl + cp + unzip -q + start, one shell\n");

  double best_ours = 1e9;
  double best_ref = 1e9;
  long peak_growth_kb = 0;
  bool peak_known = true;
  bool same = true;
  for (int trial = 0; trial < 5; ++trial) {
    FreshFolder(work, "ours");
    long rss_before = StatusKb("VmRSS:");
    peak_known = ResetPeak() && peak_known;
    auto start = Clock::now();
    updater::selfupdate::checkAndExtractArtifacts();
    best_ours = std::min(best_ours, std::chrono::duration<double>(Clock::now() - start).count());
    peak_growth_kb = std::max(peak_growth_kb, StatusKb("VmHWM:") - rss_before);

    FreshFolder(work, "reference");
    start = Clock::now();
    if (std::system(reference.c_str()) != 0) {
      std::fprintf(stderr, "artifact_install_bench: the reference run failed\n");
    }
    best_ref = std::min(best_ref, std::chrono::duration<double>(Clock::now() - start).count());
    same = same && SameTree(work / "ours" / "metabase", work / "reference" / "metabase");
  }
  fs::current_path(work);

  std::printf("%-28s %10s %10s %8s %10s\n", "first-run installation", "ours s", "ref s", "ratio",
              "target");
  std::printf("%-28s %10.3f %10.3f %8.2f %10s\n", "best of 5", best_ours, best_ref,
              best_ref / best_ours, ">= 1.00");
  std::printf("installed trees identical: %s\n", same ? "yes" : "NO");
  if (peak_known) {
    std::printf("peak resident memory above the level before the run: %ld kB (payload %zu kB)\n",
                peak_growth_kb, (archive.size() + launcher.size() + settings.size()) / 1024);
  } else {
    std::printf("peak resident memory: not measurable here (no clear_refs)\n");
  }
  fs::remove_all(work);
  return 0;
}
