// Steps of the updater run as another user (the tests start it as nobody, so
// that permission bits bind it), each printing what it found out:
//   updater_steps copy SOURCE DESTINATION   CopyFile's error ("" when none);
//                                           log in logs/updater.log
//   updater_steps write-time FILE           whether FILE can be read, and
//                                           whether writeTime wrote it
//                                           (2024-01-02 03:00 UTC)
//   updater_steps cycle FOLDER STATUS_URL   one BackgroundRun of 24.01.02 in
//                                           the installation FOLDER (log at
//                                           debug level in FOLDER/logs), whose
//                                           collaborators print that they ran
#include <chrono>
#include <cstdio>
#include <string>

#include "platform/file.h"
#include "platform/replacer.h"
#include "plinthkit/logginghelper/logging_helper.h"
#include "tests/log_lines.h"
#include "updater/selfupdate/center_directory.h"
#include "updater/selfupdate/next_check.h"
#include "updater/selfupdate/update_cycle.h"
#include "updater/service_addresses.h"
#include "updater/utilities/file_services.h"

namespace {

using namespace updater;
using namespace updater::selfupdate;

int Cycle(const std::string& folder, const std::string& status_url) {
  plinthkit::logginghelper::Init(folder + "/logs/updater.log", true, 0, 10, 0, true);
  UpdateStatusURL = status_url;
  Updater u;
  u.CurrentVersion = "24.01.02";
  u.CmdName = "TARNUpdate";
  u.Dir = "updates/";
  u.ForceCheck = true;
  platform::ExecutableReplacer replacer{platform::PathResult{folder + "/ZEL_Server.exe", Error()}};
  CycleSteps steps;
  steps.executable_folder = folder;
  steps.replacer = &replacer;
  steps.update = [](Updater&) {
    printf("update\n");
    return Error("NO_UPDATES");
  };
  steps.centerDirectory = [folder] { return GetCenterDirectoryPath(folder, "cc_"); };
  steps.checkZELStatus = [] {
    printf("checkZELStatus\n");
    return true;
  };
  steps.checkAndExtractArtifacts = [] { return Error("manifest unreadable"); };
  steps.CheckSBUpdate = nullptr;
  steps.deleteOldArtifacts = [] { return Error("manifest unreadable"); };
  printf("%s\n", BackgroundRun(u, steps).message().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string step = argc >= 2 ? argv[1] : "";
  if (step == "copy" && argc == 4) {
    testing_support::LogToFile("logs/updater.log");
    printf("%s", utilities::CopyFile(argv[2], argv[3]).message().c_str());
  } else if (step == "write-time" && argc == 3) {
    const std::string file = argv[2];
    const auto when = std::chrono::sys_days(std::chrono::year(2024) / 1 / 2) + std::chrono::hours(3);
    printf("%s %s\n", platform::ReadFile(file).err.ok() ? "readable" : "unreadable",
           writeTime(file, when) ? "written" : "not written");
  } else if (step == "cycle" && argc == 4) {
    return Cycle(argv[2], argv[3]);
  } else {
    fprintf(stderr, "usage: updater_steps copy SOURCE DESTINATION | write-time FILE | "
                    "cycle FOLDER STATUS_URL\n");
    return 2;
  }
  return 0;
}
