/*
 * Downloads one file per DownloadFile call: it cleans the destination, adds a cache-burst query,
 * and refuses bad arguments or an existing folder, then loops over the attempts with one
 * DownloadClient and one request naming the destination. Each attempt first moves any file at the
 * destination to its backup path, then has the client fetch, and judges the outcome with
 * Succeeded. Success stamps the file with Last-Modified and drops the backup; failure restores the
 * backup and pauses. BackupFile, RestoreBackup and DeleteBackup all find the backup through
 * BackupPath, so one destination always maps to one backup.
 */
#include "plinthkit/downloadhelper/download_helper.h"

#include <thread>

#include "platform/http_date.h"
#include "plinthkit/filehelper/file_helper.h"
#include "plinthkit/logginghelper/logging_helper.h"
#include "plinthkit/securityhelper/security_helper.h"

namespace plinthkit::downloadhelper {
namespace {

using filehelper::DeleteFile;
using filehelper::FileAvailabilityCheck;
using filehelper::FileInfo;
using filehelper::RenameFile;
using logginghelper::LogDebug;
using logginghelper::LogError;
using logginghelper::LogInfo;

// The pause after each failed attempt, the last one included.
constexpr std::chrono::milliseconds kPause{200};
// Files up to this size are hashed and compared with the not-found checksum; larger ones pass
// without hashing.
constexpr int64_t kLargestNotFoundBody = 36;

const char kRefused[] =
    "Either Source/Destination url is empty or source url does not start with 'http'";
const char kNotFoundOnCloud[] = "File not found on cloud";

std::string WithCacheBurst(const std::string& source_url) {
  auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  std::string url = source_url;
  url += source_url.find('?') == std::string::npos ? "?tarnCacheBurst=" : "&tarnCacheBurst=";
  url += std::to_string(nanoseconds);
  return url;
}

Error changeFileTimes(const platform::DownloadResponse& response, const std::string& path) {
  LogDebug("IN : ChangeFileTimes");
  // Only the IMF-fixdate form is accepted; a missing or differently written header fails to parse,
  // is logged and returned, and the file keeps its times.
  std::string header = response.FirstHeader("Last-Modified");
  LogInfo("Header Time:", header);
  auto [when, err] = platform::ReadHttpDate(header, platform::HttpDateForms::kImfFixdateOnly);
  if (!err.ok()) {
    LogError{err};  // braces: "LogError(err);" would declare a variable
    return err;
  }
  LogInfo("Local Time:", when);
  // The same instant is passed for both times SetFileTimes takes.
  err = platform::SetFileTimes(path, when, when);
  if (!err.ok()) {
    LogError{err};
    return err;
  }
  LogDebug("OUT : ChangeFileTimes");
  return Error();
}

// True when the attempt's file is the wanted one; logs why when it is not.
bool Succeeded(const platform::DownloadResponse& response, const std::string& destination,
               uint64_t not_found_checksum) {
  // Checks run cheapest first: transport error, no response, status, then the file itself; only a
  // small file is hashed.
  if (!response.err.ok()) {
    LogError("Download failed: ", response.err);
    return false;
  }
  if (!response.has_response) {
    LogError("Download failed: ", Error());
    return false;
  }
  // Only 200 and 206 count; any other status, such as 404 or 500, fails the attempt.
  if (response.status != 200 && response.status != 206) {
    LogError("Download failed.");
    return false;
  }
  auto [info, info_err] = FileInfo(destination);
  if (!info_err.ok()) {
    LogError("Download failed: ", info_err);
    return false;
  }
  // Example: a 37-byte file passes without hashing; one of 36 bytes or fewer passes only when its
  // checksum differs from not_found_checksum.
  if (info.size > kLargestNotFoundBody) return true;
  auto [checksum, checksum_err] = securityhelper::GetHashChecksumOfFile(destination);
  if (!checksum_err.ok()) {
    LogError("Download failed: ", checksum_err);
    return false;
  }
  if (checksum == not_found_checksum) {
    LogError("Download failed: ", Error());
    return false;
  }
  return true;
}

}  // namespace

// Splits at the last '/', the folder keeping it, takes the extension from the name's last '.', and
// drops every occurrence of it from the name: "x.gz.gz" gives "x_backup.gz", "README" gives
// "README_backup", and ".bashrc" gives "_backup.bashrc".
std::string BackupPath(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  std::string extension = dot == std::string::npos ? "" : name.substr(dot);
  std::string base = name;
  if (!extension.empty()) {
    std::string kept;
    for (size_t at = 0; at < base.size();) {
      // Near the end compare sees a shorter tail, which never equals the extension, so the last
      // characters are kept one by one.
      if (base.compare(at, extension.size(), extension) == 0) {
        at += extension.size();
      } else {
        kept += base[at++];
      }
    }
    base = std::move(kept);
  }
  return filehelper::JoinPath(folder, base + "_backup" + extension);
}

// A missing file is success, so an attempt on a fresh destination goes ahead; otherwise the file
// is renamed over any earlier backup.
Error BackupFile(const std::string& path) {
  LogDebug("IN : BackupFile");
  if (!FileAvailabilityCheck(path)) {
    LogDebug("BackupFile : File Not Exists.");
    LogDebug("OUT : BackupFile");
    return Error();
  }
  LogDebug("BackupFile : File Exists. Creating Backup");
  std::string backup = BackupPath(path);
  LogDebug("OUT : BackupFile");
  return RenameFile(path, backup);
}

// Whatever the failed attempt left is deleted first, so with no backup the destination ends up
// with no file, as before the first download.
Error RestoreBackup(const std::string& path) {
  LogDebug("IN : RestoreBackup");
  if (FileAvailabilityCheck(path)) {
    LogDebug("RestoreBackup : File Exists. Deleting File");
    Error err = DeleteFile(path);
    if (!err.ok()) {
      LogError("RestoreBackup File Delete Error: ", err);
      return err;
    }
  }
  std::string backup = BackupPath(path);
  if (!FileAvailabilityCheck(backup)) {
    LogDebug("RestoreBackup : Backup File Not Exists.");
    LogDebug("OUT : RestoreBackup");
    return Error();
  }
  LogDebug("RestoreBackup : File Exists. Restoring Backup");
  LogDebug("OUT : RestoreBackup");
  return RenameFile(backup, path);
}

Error DeleteBackup(const std::string& path) {
  LogDebug("IN : DeleteBackup");
  std::string backup = BackupPath(path);
  if (!FileAvailabilityCheck(backup)) {
    LogDebug("DeleteBackup : Backup File Not Exists.");
    LogDebug("OUT : DeleteBackup");
    return Error();
  }
  LogDebug("DeleteBackup : File Exists. Deleting Backup");
  LogDebug("OUT : DeleteBackup");
  return DeleteFile(backup);
}

// The same call with default options: the system's limits and not-found checksum, and the real
// sleep.
DownloadResult DownloadFile(const std::string& source_url, const std::string& destination_path,
                            const std::string& token, int attempts) {
  return DownloadFile(source_url, destination_path, token, attempts, DownloadOptions());
}

DownloadResult DownloadFile(const std::string& source_url, const std::string& destination_path,
                            const std::string& token, int attempts,
                            const DownloadOptions& options) {
  // 1-4: the cleaned destination and the request URL.
  LogDebug("IN : DownloadFile");
  std::string destination = filehelper::CleanPath(destination_path);
  std::string url = WithCacheBurst(source_url);
  LogDebug("DownloadFile : Downloading ", url, " at ", destination);

  // 5-6: refusals; no file is touched.
  if (!source_url.starts_with("http") || destination_path.empty()) {
    LogDebug("DownloadFile : sourcePath is empty");
    LogDebug("OUT : DownloadFile");
    return {false, Error(kRefused)};
  }
  // A missing destination is fine; an existing one must be a file, since the backup renames it.
  if (FileAvailabilityCheck(destination)) {
    auto [info, err] = FileInfo(destination);
    if (!err.ok()) {
      LogDebug("DownloadFile : Destination Path Information Error");
      LogDebug("OUT : DownloadFile");
      return {false, Error("error occured while getting information of destination directory : " +
                           destination)};
    }
    if (info.is_dir) {
      LogDebug("DownloadFile : Destination Path is Directory");
      LogDebug("OUT : DownloadFile");
      return {false, Error("destination path must be a file path, got directory : " + destination)};
    }
  }

  // 7-8: one client and one request for every attempt of this call.
  auto [request, request_err] = platform::NewDownloadRequest(destination, url);
  if (!request_err.ok()) {
    LogError("DownloadFile : cannot request source url: ", request_err);
    LogDebug("OUT : DownloadFile");
    return {false, request_err};
  }
  // "NA" leaves the header out; any other string, the empty one included, is sent as given.
  if (token != "NA") request.AddHeader("Authorization", token);
  platform::DownloadClient client(options.limits);

  // 9: the attempts.
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    // A backup is made on every attempt because a failed attempt restores it to the destination; a
    // failed backup ends the call before anything is fetched.
    Error backup_err = BackupFile(destination);
    if (!backup_err.ok()) {
      LogError("DownloadFile : Backup before download failed: ", backup_err);
      LogDebug("OUT : DownloadFile");
      return {false, backup_err};
    }
    platform::DownloadResponse response = client.Get(request);
    if (Succeeded(response, destination, options.not_found_checksum)) {
      // 11: the body is closed by the time Get() returns.
      LogDebug("DownloadFile : Download Successful");
      // A timestamp failure is only logged; the download still counts as a success.
      Error times_err = changeFileTimes(response, destination);
      if (!times_err.ok()) {
        LogError("Error while changing timestamp for file : ", destination, " : ", times_err);
      }
      // Its error is ignored: the new file is already in place.
      DeleteBackup(destination);
      LogDebug("OUT : DownloadFile");
      return {true, Error()};
    }
    // Its error is ignored and the loop goes on to the next attempt.
    RestoreBackup(destination);
    // A test can pass a sleep that returns at once; otherwise the thread blocks for 200 ms.
    if (options.sleep) {
      options.sleep(kPause);
    } else {
      std::this_thread::sleep_for(kPause);
    }
  }

  // 10: no attempt left.
  LogError("Download failed.");
  LogDebug("OUT : DownloadFile");
  // Every run that uses up its attempts reports this, whatever the failures were; their details
  // went to the log.
  return {false, Error(kNotFoundOnCloud)};
}

}  // namespace plinthkit::downloadhelper
