// The centre folder: the entry of "metabase/ro" in the executable's folder
// whose name is the centre-code prefix followed by the centre's code.
//
// Start-up looks for it to learn the centre code; the status upload after a
// self-update looks again by the same rules. Only reads the file system and
// the working settings, so any thread may call it once start-up has set them.
#pragma once

#include <string>

namespace updater::selfupdate {

struct CenterDirectory {
  std::string name;  // the entry's name, "cc_1234"; "" when not found
  std::string path;  // the listed folder joined with the name; "" when not found
  bool found = false;
};

// Lists the executable's folder joined with "metabase", followed by "/ro/",
// and takes the first entry (file or folder) in ascending byte order of names
// that begins with CenterCodePrefix, with letter case. A missing or unreadable
// folder gives not found without a log line; when the executable's own path
// was not determined at start, that error is logged and nothing is found.
CenterDirectory GetCenterDirectoryPath();

// The same search under `base_folder` (the folder holding "metabase") for
// names beginning with `prefix`.
CenterDirectory GetCenterDirectoryPath(const std::string& base_folder, const std::string& prefix);

}  // namespace updater::selfupdate
