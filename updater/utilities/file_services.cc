#include "updater/utilities/file_services.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/file.h"
#include "platform/os.h"
#include "plinthkit/logginghelper/logging_helper.h"

namespace updater::utilities {

namespace fs = std::filesystem;
using plinthkit::logginghelper::LogDebug;
using plinthkit::logginghelper::LogError;

PermissionsResult ChangeFilePermissions(const std::string& folder) {
  LogDebug("ChangeFilePermissions() started ");
  std::error_code ec;
  (void)fs::status(folder, ec);
  // Only a path that is not there is made. A path that cannot be looked up
  // for another reason (a part of it is a plain file, no permission, a link
  // loop) is opened up like an existing folder, and that step reports why.
  if (ec == std::errc::no_such_file_or_directory) {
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

Error RemoveContents(const std::string& folder) {
  LogDebug("RemoveContents() Started:  ", folder);
  std::vector<fs::path> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    Error err = plinthkit::OsError("open", folder, ec.value());
    LogError("RemoveContents() error:  ", err);
    return err;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path());
  }
  if (ec) {
    Error err = plinthkit::OsError("readdirent", folder, ec.value());
    LogError("RemoveContents() error:  ", err);
    return err;
  }
  for (const fs::path& name : names) {
    fs::remove_all(name, ec);
    if (ec) {
      Error err = plinthkit::OsError("remove", name.string(), ec.value());
      LogError("RemoveContents() error:  ", err);
      return err;
    }
  }
  LogDebug("RemoveContents() Ended:  ");
  return Error();
}

Error CopyFile(const std::string& source, const std::string& destination) {
  LogDebug("CopyFile() Started  Source:", source + " Destination: ", destination);
  auto [in, in_err] = platform::File::OpenForReading(source);
  if (!in_err.ok()) return in_err;
  // Written beside the destination and moved over it only when whole, so a
  // failed copy (a full disk) leaves the previous copy or none, never a cut
  // one that a later check would take for installed.
  auto [out, out_err] = platform::StagedFile::Create(destination, 0666);
  if (!out_err.ok()) return out_err;
  Error err = platform::CopyData(in, out.file());
  if (err.ok()) {
    if (auto [mode, mode_err] = in.PermissionBits(); mode_err.ok()) {
      out.file().SetPermissionBits(mode);
    }
    err = out.Commit();
  }
  LogDebug("CopyFile() Ended  ");
  return err;
}

}  // namespace updater::utilities
