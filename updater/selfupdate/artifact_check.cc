/*
 * Runs the artifact check and the launcher probe. checkAndExtractArtifacts takes ArtifactFilesLock
 * and reads the artifact manifest. When the updated manifest exists and parses, both go to
 * artifactsCheckingWithUpdatedJSON; otherwise the first goes alone to
 * artifactsCheckingWithoutUpdatedJSON. Each mode walks the entries, skips the updater's own, and
 * ends by starting a launcher. The mode functions take the lock again while it is held, which the
 * lock given by ArtifactFilesLock must allow. checkZELStatus reads the manifest without the lock
 * and only asks whether the launcher's status address answers.
 */
#include "updater/selfupdate/artifact_check.h"

#include <mutex>
#include <string>
#include <string_view>

#include "platform/file_system.h"
#include "platform/http_client.h"
#include "plinthkit/logginghelper/logging_helper.h"
#include "updater/selfupdate/artifact_installation.h"
#include "updater/utilities/box_server.h"
#include "updater/utilities/checksum.h"
#include "updater/utilities/file_services.h"
#include "updater/utilities/json_parser.h"
#include "updater/utilities/zipper.h"

namespace updater::selfupdate {

using plinthkit::logginghelper::LogDebug;
using plinthkit::logginghelper::LogError;

namespace {

// A path counts as present when StatFile succeeds; its contents are not read.
bool StatusReadable(const std::string& path) { return platform::StatFile(path).err.ok(); }

}  // namespace

// Probes with the defaults of ProbeLimits: 10 s to connect, 30 s of silence, 60 s in all.
bool checkZELStatus() { return checkZELStatus(ProbeLimits{}); }

bool checkZELStatus(const ProbeLimits& limits) {
  LogDebug("checkZELStatus() Started ");
  // Only the entries are used. With none, or with no launcher entry, launcher keeps empty fields,
  // the request goes to an empty address and the probe gives false.
  std::vector<SoftwareDetails> entries = utilities::ParseJSONFile(kArtifactManifest).entries;
  SoftwareDetails launcher;
  for (const SoftwareDetails& entry : entries) {
    // The first launcher entry counts; break keeps later ones from replacing it.
    if (entry.SoftwareID == kLauncherID) {
      launcher = entry;
      break;
    }
  }
  // Logs "id--address", which is just "--" when no launcher entry was found.
  LogDebug(launcher.SoftwareID + "--" + launcher.StatusCheckingURL);

  platform::HttpRequestOptions options;
  options.connect_timeout = limits.connect;
  options.stall_timeout = limits.silence;
  options.timeout = limits.total;
  // The answer's beginning is all the probe needs; a body that trickles in,
  // or never comes, must not hold the main thread.
  options.end_after_headers = true;
  platform::HttpResponse response = platform::HttpGet(launcher.StatusCheckingURL, options);
  // Any answer, even 404 or 500, counts as the launcher being up; status 0 is what the probe gets
  // when no answer arrived.
  if (response.status != 0) {
    LogDebug("checkZELStatus() Ended With True ");
    return true;
  }
  LogDebug("checkZELStatus() Ended With False ");
  return false;
}

Error checkAndExtractArtifacts() {
  std::lock_guard hold(ArtifactFilesLock());
  LogDebug("checkAndExtractArtifacts() started ");
  auto [entries, err] = ReadArtifactManifest(kArtifactManifest);
  if (!err.ok()) {
    LogError("Error While Parsing File: ", err);
    return err;
  }
  bool with_updated = false;
  std::vector<SoftwareDetails> updated;
  // The updated manifest is optional: a missing file selects the first mode silently, and a file
  // that fails to parse selects it after one error line.
  if (StatusReadable(kUpdatedManifest)) {
    auto [updated_entries, updated_err] = ReadArtifactManifest(kUpdatedManifest);
    if (updated_err.ok()) {
      with_updated = true;
      updated = std::move(updated_entries);
    } else {
      LogError("Error While Parsing UPDATED JSON File: ", updated_err);
    }
  }
  if (with_updated) {
    artifactsCheckingWithUpdatedJSON(entries, updated);
  } else {
    artifactsCheckingWithoutUpdatedJSON(entries);
  }
  LogDebug("checkAndExtractArtifacts() Ended ");
  return {};
}

void artifactsCheckingWithoutUpdatedJSON(const std::vector<SoftwareDetails>& entries) {
  std::lock_guard hold(ArtifactFilesLock());
  for (const SoftwareDetails& entry : entries) {
    // The updater's own entry is never checked here.
    if (entry.SoftwareID == kUpdaterID) continue;
    // The first entry whose shipped copy is missing triggers a fetch and copy of every entry, then
    // a launch; the remaining entries are not examined.
    if (!StatusReadable(entry.DownloadFilePath)) {
      LogError("No Files in downloads..extracting ");
      ExtractArtifactsToDownloads(entries);
      LogDebug("Extracted ");
      CopyArtifactsFromDownloadsToFramework(entries);
      LogDebug("Copied to framework ");
      LaunchZEL();
      return;
    }
    uint64_t shipped = utilities::XXHashChecksum(entry.DownloadFilePath);
    // The shipped checksum is compared as decimal text, so another spelling of the same number
    // ("0" + sum, "+" + sum, surrounding blanks) also counts as different and the entry is skipped
    // before its installed copy is read.
    if (std::to_string(shipped) != entry.HashChecksum) continue;
    // The installed copy is judged against the shipped copy's number, not against the manifest
    // text.
    if (utilities::XXHashChecksum(entry.OldFilePath) == shipped) {
      LogError("artifactsCheckingWithoutUpdatedJSON Hash Matched ");
      continue;
    }
    LogError("artifactsCheckingWithoutUpdatedJSON Old hash mismatch ");
    // Only the web client acts on a mismatch here, by refilling the web folder; other artifacts
    // get only the log line.
    if (entry.SoftwareID == kWebClientID) RefillWebFolder(entry.NewFilePath);
  }
  // Reached after every entry has been examined; launches once.
  LaunchZEL();
}

void artifactsCheckingWithUpdatedJSON(const std::vector<SoftwareDetails>& entries,
                                      const std::vector<SoftwareDetails>& updated) {
  std::lock_guard hold(ArtifactFilesLock());
  LogDebug("artifactsCheckingWithUpdatedJSON() started ");
  bool mismatch = false;
  SoftwareDetails fallback_launcher;
  for (const SoftwareDetails& entry : entries) {
    if (entry.SoftwareID == kUpdaterID) continue;
    LogDebug("software.SoftwareID is not of updater ");
    if (!StatusReadable(entry.DownloadFilePath)) {
      LogDebug("No Files in downloads..extracting ");
      ExtractArtifactsToDownloads(entries);
      LogDebug("Extracted ");
      CopyArtifactsFromDownloadsToFramework(entries);
      LogDebug("Copied to framework ");
      // break rather than return, so the launch below still runs, with mismatch false.
      break;
    }
    uint64_t shipped = utilities::XXHashChecksum(entry.DownloadFilePath);
    if (std::to_string(shipped) != entry.HashChecksum) continue;
    uint64_t installed = utilities::XXHashChecksum(entry.OldFilePath);
    if (installed == shipped) {
      LogError("Hash Matched : ", entry.SoftwareID);
      continue;
    }
    LogDebug("artifactsCheckingWithUpdatedJSON old hash mismatch ");
    // The installed checksum as decimal text, to match against the updated manifest's recorded
    // checksums.
    const std::string installed_text = std::to_string(installed);
    // Every updated entry with the same id is tried in order. A matching one refills the web
    // folder for the web client and the search goes on; the first differing one chooses the
    // fallback.
    for (const SoftwareDetails& candidate : updated) {
      if (candidate.SoftwareID != entry.SoftwareID) continue;
      if (installed_text == candidate.HashChecksum) {
        LogDebug("artifactsCheckingWithUpdatedJSON updated hash matched ");
        if (candidate.SoftwareID == kWebClientID) RefillWebFolder(entry.NewFilePath);
        continue;
      }
      LogDebug("artifactsCheckingWithUpdatedJSON updated hash mismatched ");
      // The fallback refills the web folder from the updated manifest's shipped archives and keeps
      // its last launcher entry for the start.
      fallback_launcher = extractOldDownloads(updated);
      mismatch = true;
      break;
    }
    // Once a fallback is chosen, later artifacts are not examined, even if they differ too.
    if (mismatch) break;
  }
  if (mismatch) {
    // The fallback executes the updated manifest's launcher path directly instead of calling
    // LaunchZEL, so nothing is fetched or copied into the downloads or framework folders.
    utilities::ExecuteZEL(fallback_launcher.DownloadFilePath);
  } else {
    LaunchZEL();
  }
  LogDebug("artifactsCheckingWithUpdatedJSON() Ended ");
}

SoftwareDetails extractOldDownloads(const std::vector<SoftwareDetails>& updated) {
  SoftwareDetails launcher;
  for (const SoftwareDetails& entry : updated) {
    if (entry.SoftwareID == kWebClientID) {
      LogDebug("artifactsCheckingWithUpdatedJSON  updated hash mismatch");
      // ForgetWebFolder comes before the folder is emptied, and RecordWebFolder only after a
      // successful unzip, so a failed unpack leaves the folder forgotten.
      ForgetWebFolder();
      utilities::RemoveContents(kWebFolder);
      LogDebug("Copying zip from downloads");
      if (utilities::Unzip(entry.DownloadFilePath, kWebFolder).ok()) {
        RecordWebFolder(entry.DownloadFilePath);
      }
    }
    // No break: a later launcher entry replaces an earlier one, and every web-client entry refills
    // the folder in turn.
    if (entry.SoftwareID == kLauncherID) launcher = entry;
  }
  return launcher;
}

}  // namespace updater::selfupdate
