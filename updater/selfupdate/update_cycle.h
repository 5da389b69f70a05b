// The update cycle: the one pass of the update engine that start-up runs,
// once per process start, on the main thread, before the console's event
// loop. It
//  - makes the update folder (Updater::Dir inside the executable's folder)
//    and decides whether a check is due (the next-check file, next_check.h);
//  - makes sure a new image can be placed beside the running executable;
//  - runs the update step (version_check.h);
//  - after a successful update, reports the centre's new version to the
//    status service and removes the old artifacts;
//  - after a failed update, or when no other version is published, makes sure
//    the launcher runs and starts the secure-browser refresh in the background.
//
// What the cycle calls outside itself comes in through CycleSteps; the
// program uses DefaultCycleSteps(), tests hand in fakes. The cycle takes no
// locks: the artifact check and the clean-up keep their own runs apart.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "platform/os.h"
#include "platform/replacer.h"
#include "updater/selfupdate/center_directory.h"
#include "updater/selfupdate/updater.h"
#include "updater/selfupdate/version_check.h"

namespace updater::selfupdate {

// The status upload may take this long, connecting and the answer included.
inline constexpr std::chrono::milliseconds kStatusTimeLimit = std::chrono::seconds(30);

struct CycleSteps {
  // The folder that Updater::Dir is taken from: the executable's folder as
  // found at process start; "" (the lookup failed) is the working folder.
  std::string executable_folder = platform::ExecutableFolder();
  // The precheck's replacer; empty means executableReplacer().
  const platform::ExecutableReplacer* replacer = nullptr;
  // The update step.
  std::function<Error(Updater&)> update = [](Updater& u) { return selfupdate::update(u); };
  // Finds the centre folder for the status report.
  std::function<CenterDirectory()> centerDirectory = [] { return GetCenterDirectoryPath(); };
  std::chrono::milliseconds status_time_limit = kStatusTimeLimit;

  // The collaborators; an empty one is skipped.
  // True when the launcher answers at its status address.
  std::function<bool()> checkZELStatus;
  // The artifact check, run on the cycle's thread when the launcher does not
  // answer; its result is not used.
  std::function<Error()> checkAndExtractArtifacts;
  // The secure-browser refresh, started on a detached thread of its own.
  std::function<void()> CheckSBUpdate;
  // The clean-up after a self-update; its result is not used.
  std::function<Error()> deleteOldArtifacts;
  // Run first: finishes what an earlier start left part-way (staged files,
  // an owed clean-up, the previous image kept aside by a replacement).
  std::function<void()> finishInterruptedWork;
  // Takes back the record of the owed clean-up when the cycle does none.
  std::function<void()> forgetCleanUp;
};

// The steps of this program.
CycleSteps& DefaultCycleSteps();

// No error when no check was due, when the next-check file could not be
// written, or when an update was installed (whatever the status upload
// gave); the error of the update folder or of the precheck; otherwise the
// update step's error ("NO_UPDATES" when the running version is published).
Error BackgroundRun(Updater& u);
Error BackgroundRun(Updater& u, const CycleSteps& steps);

// True when a check is due now and the next-check file was written with the
// time of the next one, 24 to 48 hours ahead. A "dev" build is never due.
bool wantUpdate(const Updater& u, const CycleSteps& steps);

// `path` joined to the executable's folder (CycleSteps::executable_folder;
// "" for none) and cleaned: no "." parts, ".." resolved where it can be, no
// doubled or trailing separator; "." for nothing.
std::string getExecRelativeDir(const std::string& executable_folder, const std::string& path);

// The centre id in the status report: the centre folder's name without a
// leading "cc_".
std::string CenterIdFromFolderName(const std::string& name);

// Reports u.Info.Version as the centre's version to UpdateStatusURL. False
// when the request could not be built (the clean-up is then skipped); every
// other outcome is only logged.
bool uploadUpdateStatus(const Updater& u, const CycleSteps& steps);

}  // namespace updater::selfupdate
