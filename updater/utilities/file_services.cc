#include "updater/utilities/file_services.h"

#include <filesystem>
#include <system_error>

#include "platform/os.h"
#include "plinthkit/logginghelper/logging_helper.h"

namespace updater::utilities {

namespace fs = std::filesystem;
using plinthkit::logginghelper::LogDebug;
using plinthkit::logginghelper::LogError;

PermissionsResult ChangeFilePermissions(const std::string& folder) {
  LogDebug("ChangeFilePermissions() started ");
  std::error_code ec;
  fs::file_status status = fs::status(folder, ec);
  if (status.type() == fs::file_type::not_found) {
    std::error_code ignored;
    fs::create_directories(folder, ignored);
  } else {
    auto mode = static_cast<fs::perms>(0777 & ~platform::CurrentUmask());
    fs::permissions(folder, mode, fs::perm_options::replace, ec);
    if (ec) {
      Error err = plinthkit::OsError("chmod", folder, ec.value());
      LogError("ChangeFilePermissions() Ended With err : ", err);
      return {false, err};
    }
  }
  LogDebug("ChangeFilePermissions() Ended With true ");
  return {true, Error()};
}

}  // namespace updater::utilities
