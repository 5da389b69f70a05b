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

// Empties a folder: every entry in it is removed with everything below it,
// in the order of the listing; the folder itself stays. Stops at the first
// failure, logs it and returns it (what was removed stays removed). A folder
// that cannot be opened or listed gives that error and nothing is created.
Error RemoveContents(const std::string& folder);

// Copies `source` to `destination`, streaming: the bytes go to a new file
// beside the destination (mode 0666 less the creation mask), which is given
// the source's permission bits, flushed to the disk and renamed over the
// destination only when the copy is whole. Returns the first open, copy,
// flush or rename error without logging it; after a failed copy the
// destination is as it was (the previous copy, or none) and no partial file
// is left. A destination that a running program executes, or a folder, is
// refused untouched; one that is not a plain file (a device) is written in
// place.
Error CopyFile(const std::string& source, const std::string& destination);

}  // namespace updater::utilities
