#include "updater/selfupdate/center_directory.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/os.h"
#include "plinthkit/logginghelper/logging_helper.h"
#include "updater/service_addresses.h"

namespace updater::selfupdate {
namespace {

namespace fs = std::filesystem;

// The lexically cleaned form of `path`: no "." parts, ".." resolved where it
// can be, no doubled and no trailing separator; "." for nothing.
std::string Clean(const std::string& path) {
  std::string cleaned = fs::path(path).lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  return cleaned.empty() ? "." : cleaned;
}

std::vector<std::string> SortedNames(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code err;
  for (fs::directory_iterator it(folder, err), end; !err && it != end; it.increment(err)) {
    names.push_back(it->path().filename().string());
  }
  // std::string compares bytes as unsigned values: upper case before lower case.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

CenterDirectory GetCenterDirectoryPath() {
  const platform::PathResult& executable = platform::ExecutablePath();
  if (!executable.err.ok()) {
    plinthkit::logginghelper::LogError(executable.err);
    return {};
  }
  return GetCenterDirectoryPath(platform::ExecutableFolder(), CenterCodePrefix);
}

CenterDirectory GetCenterDirectoryPath(const std::string& base_folder, const std::string& prefix) {
  // The mixed separators of "<folder>/metabase" + "/ro/" are how the folder
  // has always been named; they are kept as they are.
  std::string folder = Clean(base_folder.empty() ? "metabase" : base_folder + "/metabase") + "/ro/";
  for (const std::string& name : SortedNames(folder)) {
    if (name.starts_with(prefix)) return {name, Clean(folder + name), true};
  }
  return {};
}

}  // namespace updater::selfupdate
