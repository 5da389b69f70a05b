// File services shared by start-up, the artifact check, the installation and
// the release download. They keep no state and take no locks; callers keep
// runs on the same files apart.
#pragma once

#include <string>

#include "plinthkit/error.h"

namespace updater::utilities {

using plinthkit::Error;

struct PermissionsResult {
  bool ok = false;
  Error err;
};

// Prepares a folder: a missing one is created with its missing parents
// (a failed creation is not reported); an existing one is given full
// permissions. "Full" is 0777 less the process's creation mask, the same mode
// that creating the folder gives, so a prepared folder never becomes
// writable by every user of the machine.
PermissionsResult ChangeFilePermissions(const std::string& folder);

}  // namespace updater::utilities
