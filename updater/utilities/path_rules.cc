#include "updater/utilities/path_rules.h"

#include "platform/path_parts.h"

namespace updater::utilities {
namespace {

// "C:" in front: a drive of its own, with or without a separator after it.
bool IsDriveForm(std::string_view name) {
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

}  // namespace

PathBelow PathBelowFolder(std::string_view name) {
  PathBelow result;
  // Before any comparison: a NUL would end the name that the system calls
  // see ("..\0x" is ".." to them), and no real name holds a control byte.
  for (char c : name) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      result.refusal = "holds a control byte";
      return result;
    }
  }
  if (!name.empty() && (name[0] == '/' || name[0] == '\\')) {
    result.refusal = "is absolute";
    return result;
  }
  if (IsDriveForm(name)) {
    result.refusal = "is absolute";
    return result;
  }
  platform::PathParts walked = platform::WalkPathParts(name, "/\\", platform::PartAbove::kRefuse);
  if (walked.refused) {
    result.refusal = "climbs out with \"..\"";
    return result;
  }
  for (std::string_view part : walked.parts) {
    if (!result.relative.empty()) result.relative += '/';
    result.relative += part;
  }
  // "./C:x" cleans to "C:x", which names another drive: refused like "C:x".
  if (IsDriveForm(result.relative)) {
    result.relative.clear();
    result.refusal = "is absolute";
    return result;
  }
  result.inside = true;
  return result;
}

Error PathInsideWorkingFolder(std::string_view key, const std::string& value) {
  PathBelow below = PathBelowFolder(value);
  if (below.inside) return Error();
  return Error(std::string(key) + " \"" + value + "\" " + std::string(below.refusal) +
               ": it does not lie inside the working folder");
}

Error EntryPathsInsideWorkingFolder(const SoftwareDetails& entry) {
  if (Error err = PathInsideWorkingFolder("downloadFilePath", entry.DownloadFilePath); !err.ok()) {
    return err;
  }
  if (Error err = PathInsideWorkingFolder("newFilePath", entry.NewFilePath); !err.ok()) return err;
  return PathInsideWorkingFolder("oldFilePath", entry.OldFilePath);
}

}  // namespace updater::utilities
