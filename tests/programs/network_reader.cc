// One reader of an answer from the network, run against BASE in the current
// folder with its log at debug level in logs/updater.log:
//   network_reader READER BASE
// READER is gateway, info, release-manifest, sb-manifest, status or
// release-image. Prints three lines: the peak resident memory counted from
// just before the reader (bytes), the reader's time in milliseconds, and
// what it did.
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <string>

#include "tests/hostile_peer.h"
#include "tests/log_lines.h"
#include "tests/test_support.h"
#include "updater/selfupdate/center_directory.h"
#include "updater/selfupdate/release_download.h"
#include "updater/selfupdate/secure_browser.h"
#include "updater/selfupdate/update_cycle.h"
#include "updater/selfupdate/updater.h"
#include "updater/selfupdate/version_check.h"
#include "updater/service_addresses.h"

namespace {

using namespace updater;
using namespace updater::selfupdate;

const std::map<std::string, std::function<std::string(const std::string&)>> kReaders = {
    {"gateway",
     [](const std::string& base) {
       UpdateGatewayURL = base + "/o/updater/updatergateway";
       setCenterSpecificUpdaterURLs("1234");
       return "api=" + UpdaterApiURL;
     }},
    {"info",
     [](const std::string& base) {
       Updater u;
       u.ApiURL = base + "/api/";
       u.CmdName = "TARNUpdate";
       Error err = fetchInfo(u);
       return err.ok() ? "version=" + u.Info.Version : err.message();
     }},
    {"release-manifest",
     [](const std::string& base) {
       ManifestDownload got = downloadUpdateHashJSON(base + "/bin/TARNUpdate/2/windows-amd64.json",
                                                     "windows-amd64.json");
       return got.stored ? "stored=" + testing_support::ReadFileOrEmpty("windows-amd64.json")
                         : got.err.message();
     }},
    {"sb-manifest",
     [](const std::string& base) {
       SBUpdateResult got = downloadUpdateSBJSON(base + "/sbUpdate/sbUpdate.json", {});
       return got.err.ok() ? "hash=" + got.hash : got.err.message();
     }},
    {"status",
     [](const std::string& base) {
       UpdateStatusURL = base + "/o/updatestatus/upload";
       Updater u;
       u.Info.Version = "2";
       CycleSteps steps;
       steps.centerDirectory = [] {
         return CenterDirectory{"cc_1234", "metabase/ro/cc_1234", true};
       };
       return std::string(uploadUpdateStatus(u, steps) ? "uploaded" : "not uploaded");
     }},
    {"release-image",
     [](const std::string& base) {
       Updater u;
       u.BinURL = base + "/bin/";
       u.CmdName = "TARNUpdate";
       u.Info.Version = std::string("2");  // moved in: assigning "2" trips GCC 12's -Wrestrict
       ReleaseSteps steps;
       steps.executable_folder = ".";
       BinResult got = fetchBin(u, steps);
       return got.err.ok() ? "image of " + std::to_string(got.bytes.size()) : got.err.message();
     }},
};

}  // namespace

int main(int argc, char** argv) {
  auto reader = argc == 3 ? kReaders.find(argv[1]) : kReaders.end();
  if (reader == kReaders.end()) {
    std::cerr << "usage: network_reader READER BASE\n";
    return 2;
  }
  testing_support::LogToFile("logs/updater.log");
  testing_support::ResetPeakResident();
  const auto start = std::chrono::steady_clock::now();
  std::string did = reader->second(argv[2]);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  std::cout << testing_support::PeakResidentBytes() << "\n" << took.count() << "\n" << did << std::flush;
  return 0;
}
