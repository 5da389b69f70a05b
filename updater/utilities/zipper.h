// Unpacking a zip archive into a folder: the web-client archive into the web
// folder, secure-browser bundles into theirs. Keeps no state; callers keep
// runs on the same folder apart.
#pragma once

#include <string>

#include "plinthkit/error.h"

namespace updater::utilities {

using plinthkit::Error;

// Unpacks `archive` into `target` (created with its missing parents, mode
// 0755), entry by entry in the order of the archive's central directory.
//
//  - "\" and "/" both separate folders in entry names, so the web-client
//    archive's "ZEL\lf\index.html" becomes nested folders.
//  - An entry whose path would lie outside `target` (".." parts that climb
//    above it, or an absolute name: "/x", "\x", "C:\x") or whose name holds a
//    control byte (PathBelowFolder, path_rules.h) stops the run with an error
//    naming the entry; nothing of it is written.
//  - A folder entry is created, with missing parents, with its recorded
//    permission bits; a failure there is passed over.
//  - A file entry is written with its recorded permission bits (an existing
//    file is truncated) and makes no folders: its folder must exist already.
//    Its first failure, including a CRC-32 mismatch of its data, stops the
//    run and is returned.
//
// Returns the first failure without logging it; entries written before it
// stay, and files in `target` that the archive does not name are left alone.
Error Unzip(const std::string& archive, const std::string& target);

}  // namespace updater::utilities
