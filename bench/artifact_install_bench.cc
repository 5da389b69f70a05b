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
// Limit of the machine: the same shell with `cp -r` of the unpacked tree in
// place of unzip (every byte written, nothing inflated).
//
// The payload is synthetic and made on the fly: the realistic web-client
// archive of bench/web_archive.h (about 3,000 deflated entries, 52 MB packed,
// 237 MB unpacked), a 33 MB launcher (a small program padded with random
// bytes, so that it starts and ends at once) and the sync settings. The sides
// run interleaved in the same rounds, the one that goes first changing from
// round to round (bench/rounds.h). Prints the median and range of each, the
// ratios of the medians (above 1: ours is faster) beside the target (at
// least 2.5x the curl+cp+unzip pipeline) and how far the process's resident
// memory rose above its level before a run (the box itself is in memory
// already). Never fails on the figures.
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
#include "bench/rounds.h"
#include "bench/web_archive.h"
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
constexpr size_t kLauncherSize = 33 * 1000 * 1000;
constexpr int kRounds = 5;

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
  const bench::WebArchive web = bench::MakeWebArchive(work);
  const std::string archive = ReadFile(web.archive);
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
  auto pipeline = [&](const std::string& unpack) {
    return "mkdir -p metabase/ro/downloads metabase/ro/framework metabase/ro/web"
           " && curl -s -o windows-amd64.json " +
           base + "windows-amd64.json && curl -s -o metabase/ro/downloads/ZELLauncher.exe " + base +
           "ZELLauncher.exe && curl -s -o metabase/ro/downloads/ZEL.zip " + base +
           "ZEL.zip && curl -s -o metabase/ro/downloads/sync_client.json " + base +
           "sync_client.json"
           " && cp metabase/ro/downloads/ZELLauncher.exe metabase/ro/downloads/ZEL.zip"
           " metabase/ro/downloads/sync_client.json metabase/ro/framework/ && " +
           unpack +
           " && cp metabase/ro/framework/ZELLauncher.exe ./rsvrsoasvmnnhg.pass"
           " && chmod 755 ./rsvrsoasvmnnhg.pass && ./rsvrsoasvmnnhg.pass launcher";
  };
  const std::string reference = pipeline("unzip -q -o metabase/ro/framework/ZEL.zip -d metabase/ro/web");
  const std::string limit = pipeline("cp -r '" + (web.tree / "ZEL").string() + "' metabase/ro/web/");

  std::printf("payload: archive %zu bytes (%zu entries, deflated, %.1f MB unpacked), launcher %zu "
              "bytes, settings %zu bytes\n",
              archive.size(), web.entries, static_cast<double>(web.unpacked) / 1e6, launcher.size(),
              settings.size());

  long peak_growth_kb = 0;
  bool peak_known = true;
  bool failed = false;
  auto shell = [&](const std::string& command) {
    if (std::system(command.c_str()) != 0) failed = true;
  };
  std::vector<bench::Side> sides = {
      {"first-run installation (ours)",
       [&] {
         FreshFolder(work, "ours");
         sync();
       },
       [&] {
         long rss_before = StatusKb("VmRSS:");
         peak_known = ResetPeak() && peak_known;
         updater::selfupdate::checkAndExtractArtifacts();
         peak_growth_kb = std::max(peak_growth_kb, StatusKb("VmHWM:") - rss_before);
       }},
      {"curl + cp + unzip -q + start",
       [&] {
         FreshFolder(work, "reference");
         sync();
       },
       [&] { shell(reference); }},
      {"curl + cp + cp -r of the tree (limit)",
       [&] {
         FreshFolder(work, "limit");
         sync();
       },
       [&] { shell(limit); }},
  };
  bench::RunRounds(sides, kRounds);
  const bool same = SameTree(work / "ours" / "metabase", work / "reference" / "metabase");
  fs::current_path(work);

  std::printf("first-run installation, %d interleaved rounds\n", kRounds);
  for (const bench::Side& side : sides) bench::PrintSide(side);
  bench::PrintRatio("ours vs curl+cp+unzip pipeline", sides[0], sides[1], ">= 2.50");
  bench::PrintRatio("ours vs curl+cp+cp -r (limit)", sides[0], sides[2], "none (the limit)");
  if (failed) std::printf("a reference run FAILED\n");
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
