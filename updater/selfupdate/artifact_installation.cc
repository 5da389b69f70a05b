/*
 * Keeps the manifest's artifacts installed, launchable and cleaned up, and keeps the web folder's
 * unpacked tree in step with the installed archive through a record of that archive's checksum.
 * The install, launch and clean-up steps each hold the one recursive lock, so LaunchZEL can call
 * the extract and copy steps while already holding it. Records are written through a committed
 * staged file and removed with a flush of their folder, and FinishInterruptedWork finishes at
 * start what a stopped run left.
 */
#include "updater/selfupdate/artifact_installation.h"

#include "platform/file.h"
#include "platform/file_system.h"
#include "plinthkit/logginghelper/logging_helper.h"
#include "updater/utilities/box_server.h"
#include "updater/utilities/checksum.h"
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

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Removes a record and makes its removal durable before what follows.
void RemoveRecord(const std::string& record) {
  // The folder is flushed only after a successful removal, so the record's absence reaches the
  // disk before the caller goes on to empty the web folder or report the clean-up done.
  if (platform::RemoveFileUnlessRunning(record).ok()) platform::FlushFolder(FolderOf(record));
}

// Writes a record durably: whole, flushed and renamed into place.
void WriteRecord(const std::string& record, const std::string& content) {
  auto [staged, err] = platform::StagedFile::Create(record, 0644);
  // On a failed create or write, Commit is never reached, so no partial record is put in place.
  if (!err.ok() || !staged.file().Write(content.data(), content.size()).ok()) return;
  staged.Commit();
}

std::string ArchiveRecord(const std::string& archive) {
  // The checksum, as decimal text, is the record's whole content, compared byte for byte with the
  // record read back in RepairWebFolder.
  return std::to_string(utilities::XXHashChecksum(archive));
}

// Refills the web folder when its record does not say that the installed
// archive was unpacked into it whole.
void RepairWebFolder(const std::vector<SoftwareDetails>& entries) {
  for (const SoftwareDetails& entry : entries) {
    // Only installed copies whose path ends in lower-case ".zip" are unpacked into the web folder.
    if (IsUpdater(entry) || !entry.NewFilePath.ends_with(".zip")) continue;
    if (!StatusReadable(entry.NewFilePath)) continue;
    if (platform::ReadFile(kWebFolderRecord).bytes == ArchiveRecord(entry.NewFilePath)) continue;
    RefillWebFolder(entry.NewFilePath);
  }
}

}  // namespace

void ForgetWebFolder() { RemoveRecord(kWebFolderRecord); }

void RecordWebFolder(const std::string& archive) {
  // The unpacked files are written without a flush each; one flush of their
  // file system puts them all on the disk before the record says so.
  if (!platform::FlushFileSystem(kWebFolder).ok()) return;
  // Reached only after a successful flush; a failed flush leaves no record, so the next launch
  // refills the folder.
  WriteRecord(kWebFolderRecord, ArchiveRecord(archive));
}

void RefillWebFolder(const std::string& archive) {
  // The record goes first: a stop after RemoveContents or during Unzip then finds no matching
  // record, and RepairWebFolder refills the folder.
  ForgetWebFolder();
  utilities::RemoveContents(kWebFolder);
  if (utilities::Unzip(archive, kWebFolder).ok()) RecordWebFolder(archive);
}

utilities::ManifestResult ReadArtifactManifest(const std::string& path) {
  utilities::ManifestResult manifest = utilities::ParseJSONFile(path);
  std::erase_if(manifest.entries, [](const SoftwareDetails& entry) {
    // The updater's entry is kept whatever its paths, since nothing here uses them.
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
    // A failed removal, for instance of a running file, is ignored and the fetch still runs.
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
    // Runs even after a failed copy, refilling from whatever archive already lies at NewFilePath.
    if (entry.NewFilePath.ends_with(".zip")) RefillWebFolder(entry.NewFilePath);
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
    // The last launcher entry before the scan stops wins; with none, launcher stays default and
    // nothing is started.
    if (entry.SoftwareID == kLauncherID) launcher = entry;
    if (!StatusReadable(entry.NewFilePath)) {
      LogDebug("Extracting Artifacts");
      // Both steps take the lock again, which the recursive mutex allows, and they install every
      // entry, not only the missing one.
      ExtractArtifactsToDownloads(entries);
      CopyArtifactsFromDownloadsToFramework(entries);
      break;
    }
  }
  // Runs after any install above, so an archive just refilled and recorded matches its record and
  // is not unpacked twice.
  RepairWebFolder(entries);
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
    // The record is dropped even when the manifest cannot be read, so a bad manifest does not
    // repeat the clean-up on every start.
    ForgetCleanUp();
    return err;
  }
  for (const SoftwareDetails& entry : entries) {
    if (IsUpdater(entry)) continue;
    platform::RemoveFileUnlessRunning(entry.NewFilePath);
    platform::RemoveFileUnlessRunning(entry.DownloadFilePath);
  }
  platform::RemoveFileUnlessRunning(kDownloadedExecutable);
  ForgetCleanUp();
  return {};
}

// The record has no content; its existence alone says the clean-up is owed.
void OweCleanUp() { WriteRecord(kCleanUpRecord, ""); }

void ForgetCleanUp() { RemoveRecord(kCleanUpRecord); }

void FinishInterruptedWork() {
  std::lock_guard hold(ArtifactFilesLock());
  for (const char* folder : {".", kDownloadsFolder, kFrameworkFolder}) {
    platform::RemoveStagedLeftovers(folder);
  }
  platform::RemoveFileUnlessRunning(std::string(kArtifactManifest) + ".tmp");
  // The clean-up's returned error is ignored here; deleteOldArtifacts has already logged it and
  // dropped the record.
  if (StatusReadable(kCleanUpRecord)) deleteOldArtifacts();
}

}  // namespace updater::selfupdate
