// The one rule for names and paths that come from the network and lead to the
// disk: zip entry names (unpacking), the secure-browser folders and the paths
// of the artifact manifest. A name is taken only as a relative path that stays
// below the folder it is meant for; anything else is refused before a single
// file is touched. Keeps no state; any thread may call it.
#pragma once

#include <string>
#include <string_view>

#include "plinthkit/error.h"
#include "updater/utilities/software_details.h"

namespace updater::utilities {

using plinthkit::Error;

// Where the relative path `name` leads below a folder, with "\" and "/" both
// separating its parts. `relative` is its cleaned form ("/" between parts, ""
// for the folder itself). `inside` is false, and `refusal` says why, for:
//  - a name that holds a NUL or another control byte (0x00-0x1F, 0x7F): the
//    system calls would see another name than the one compared here;
//  - an absolute name ("/x", "\x", "C:x");
//  - ".." parts that climb above the folder.
// Unzip places entries by this rule; the secure-browser channels and the
// artifact manifest hold their paths to it.
struct PathBelow {
  std::string relative;
  bool inside = false;
  std::string_view refusal;  // "" when inside
};
PathBelow PathBelowFolder(std::string_view name);

// The error for the manifest value `value` of the key `key` that the rule
// refuses: `key "value" holds a control byte` and the like; no error when
// the value lies inside the working folder. An empty value names no file and
// is no folder: it passes, and is used as it stands.
Error PathInsideWorkingFolder(std::string_view key, const std::string& value);

// The first of the entry's paths ("downloadFilePath", "newFilePath",
// "oldFilePath") that the rule refuses, as the error of
// PathInsideWorkingFolder; no error when all three lie inside.
Error EntryPathsInsideWorkingFolder(const SoftwareDetails& entry);

}  // namespace updater::utilities
