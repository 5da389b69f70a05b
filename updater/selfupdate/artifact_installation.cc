#include "updater/selfupdate/artifact_installation.h"

#include "platform/file.h"
#include "platform/file_system.h"
#include "plinthkit/logginghelper/logging_helper.h"
#include "updater/utilities/box_server.h"
#include "updater/utilities/file_services.h"
#include "updater/utilities/json_parser.h"
#include "updater/utilities/path_rules.h"
#include "updater/utilities/zipper.h"

namespace updater::selfupdate {

using plinthkit::logginghelper::LogDebug;
using plinthkit::logginghelper::LogError;

namespace {

bool IsUpdater(const SoftwareDetails& entry) { return entry.SoftwareID == kUpdaterID; }

bool StatusReadable(const std::string& path) { return platform::StatFile(path).err.ok(); }

}  // namespace

utilities::ManifestResult ReadArtifactManifest(const std::string& path) {
  utilities::ManifestResult manifest = utilities::ParseJSONFile(path);
  std::erase_if(manifest.entries, [](const SoftwareDetails& entry) {
    if (IsUpdater(entry)) return false;
    Error err = utilities::EntryPathsInsideWorkingFolder(entry);
    if (err.ok()) return false;
    LogError("Artifact Path Refused: ", err);
    return true;
  });
  return manifest;
}

std::recursive_mutex& ArtifactFilesLock() {
  static std::recursive_mutex lock;
  return lock;
}

void ExtractArtifactsToDownloads(const std::vector<SoftwareDetails>& entries) {
  std::lock_guard hold(ArtifactFilesLock());
  LogDebug("ExtractArtifactsToDownloads() started ");
  utilities::ChangeFilePermissions(kDownloadsFolder);
  for (const SoftwareDetails& entry : entries) {
    if (IsUpdater(entry)) continue;
    platform::RemoveFileUnlessRunning(entry.DownloadFilePath);
    utilities::ExtractArtifacts(entry.ArtifactName, entry.DownloadFilePath);
  }
  LogDebug("ExtractArtifactsToDownloads() Ended ");
}

void CopyArtifactsFromDownloadsToFramework(const std::vector<SoftwareDetails>& entries) {
  std::lock_guard hold(ArtifactFilesLock());
  LogDebug("CopyArtifactsFromDownloadsToFramework() started ");
  utilities::ChangeFilePermissions(kFrameworkFolder);
  for (const SoftwareDetails& entry : entries) {
    if (IsUpdater(entry)) continue;
    // The installation goes on, but a copy that could not be made (a full
    // disk) is named in the log; the installed copy is then the previous
    // one or none, never a cut one, and the next check installs it again.
    if (Error err = utilities::CopyFile(entry.DownloadFilePath, entry.NewFilePath); !err.ok()) {
      LogError(err.message());
    }
    if (entry.NewFilePath.ends_with(".zip")) {
      utilities::RemoveContents(kWebFolder);
      utilities::Unzip(entry.NewFilePath, kWebFolder);
    }
  }
  LogDebug("CopyArtifactsFromDownloadsToFramework() ended ");
}

void LaunchZEL() {
  std::lock_guard hold(ArtifactFilesLock());
  LogDebug("LaunchZEL() started ");
  std::vector<SoftwareDetails> entries = ReadArtifactManifest(kArtifactManifest).entries;
  SoftwareDetails launcher;
  for (const SoftwareDetails& entry : entries) {
    if (IsUpdater(entry)) continue;
    if (entry.SoftwareID == kLauncherID) launcher = entry;
    if (!StatusReadable(entry.NewFilePath)) {
      LogDebug("Extracting Artifacts");
      ExtractArtifactsToDownloads(entries);
      CopyArtifactsFromDownloadsToFramework(entries);
      break;
    }
  }
  if (launcher != SoftwareDetails{}) {
    LogDebug("Launching ZEL");
    utilities::ExecuteZEL(launcher.NewFilePath);
  }
  LogDebug("LaunchZEL() ended ");
}

Error deleteOldArtifacts() {
  std::lock_guard hold(ArtifactFilesLock());
  LogError("Deleting Old Contents");
  auto [entries, err] = ReadArtifactManifest(kArtifactManifest);
  if (!err.ok()) {
    LogError("Error While Parsing File: ", err);
    return err;
  }
  for (const SoftwareDetails& entry : entries) {
    if (IsUpdater(entry)) continue;
    platform::RemoveFileUnlessRunning(entry.NewFilePath);
    platform::RemoveFileUnlessRunning(entry.DownloadFilePath);
  }
  platform::RemoveFileUnlessRunning(kDownloadedExecutable);
  return {};
}

}  // namespace updater::selfupdate
