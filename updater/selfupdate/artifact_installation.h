// Installing, launching and cleaning up the application's artifacts.
//
// The artifacts of the artifact manifest (the launcher, the web-client archive
// and the sync settings) live in three places: the shipped copy in the
// downloads folder, fetched from the resource box through the local file
// server; the installed copy in the framework folder, copied from the shipped
// one; and, for an installed archive whose name ends in ".zip", the unpacked
// tree in the web folder. The updater's own entry ("TARN-Updater") is passed
// over by every operation here.
//
// Threads: these operations run on the main thread and on the artifact-check
// thread that the version check starts, and they act on the same files as
// every run of the artifact check. Each takes ArtifactFilesLock() for its
// whole run, so a run of the check, a launch and the clean-up never work on
// the files at the same time; a later caller waits for the running one and
// then makes a complete run of its own. The lock is recursive because the
// check calls these operations while it holds it.
//
// A failed fetch from the local file server ends the process (ExtractArtifacts).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "plinthkit/error.h"
#include "updater/utilities/json_parser.h"
#include "updater/utilities/software_details.h"

namespace updater::selfupdate {

using plinthkit::Error;
using utilities::SoftwareDetails;

inline constexpr char kArtifactManifest[] = "./windows-amd64.json";
inline constexpr char kDownloadsFolder[] = "./metabase/ro/downloads";
inline constexpr char kFrameworkFolder[] = "./metabase/ro/framework";
inline constexpr char kWebFolder[] = "./metabase/ro/web";
// The release's compressed executable, as the release download leaves it.
inline constexpr char kDownloadedExecutable[] = "./metabase/ro/downloads/windows-amd64.gz";

// Records of work that a start must finish when it was stopped part-way;
// names no artifact uses. The web folder's holds the checksum (xxHash,
// decimal) of the archive whose unpacking into it completed and reached the
// disk; the clean-up's exists while the clean-up after a self-update is owed.
inline constexpr char kWebFolderRecord[] = "./metabase/ro/.zel-web-unpacked";
inline constexpr char kCleanUpRecord[] = "./.zel-cleanup-owed";

inline constexpr char kUpdaterID[] = "TARN-Updater";
inline constexpr char kLauncherID[] = "TARN-ZEL";
inline constexpr char kWebClientID[] = "ZEL-Client";

// Reads a manifest of artifacts (the artifact manifest or the updated one)
// with ParseJSONFile and keeps only the entries whose paths lie inside the
// working folder (path_rules.h). Every other entry but the updater's own,
// whose paths nothing uses, is dropped before any of its files is touched,
// with the error line "Artifact Path Refused: " and the reason; the rest of
// the manifest keeps its order and is handled as usual. The read or decode
// error comes back as ParseJSONFile gives it.
utilities::ManifestResult ReadArtifactManifest(const std::string& path);

// The one lock of the artifact files: held by every run of the artifact
// check, by LaunchZEL, deleteOldArtifacts and the two installation steps.
std::recursive_mutex& ArtifactFilesLock();

// Empties the web folder and unpacks `archive` into it (RemoveContents and
// Unzip, results ignored). The web folder's record is removed, durably,
// before the folder is emptied, and written again only once the unpacking
// has ended without error and the unpacked files are on the disk, so a kill,
// a power cut or a full disk part-way leaves no record that the folder is
// whole.
void RefillWebFolder(const std::string& archive);
// Its two halves, for a refill that logs between emptying and unpacking:
// the record's durable removal, and, after an unpacking without error, the
// flush of the unpacked files and the record of `archive`.
void ForgetWebFolder();
void RecordWebFolder(const std::string& archive);

// Prepares the downloads folder, then for every entry in order removes its
// shipped copy (a failure is ignored) and fetches it anew from the resource
// box into DownloadFilePath.
void ExtractArtifactsToDownloads(const std::vector<SoftwareDetails>& entries);

// Prepares the framework folder, then for every entry in order copies the
// shipped copy to NewFilePath (a failure is ignored); when NewFilePath ends in
// ".zip" (lower case), empties the web folder and unpacks whatever archive
// lies at NewFilePath into it, also after a failed copy.
void CopyArtifactsFromDownloadsToFramework(const std::vector<SoftwareDetails>& entries);

// Reads the artifact manifest and starts the launcher from the installed copy
// of its last "TARN-ZEL" entry seen. Before the launch, a web folder whose
// record does not name the installed archive (an entry's NewFilePath ending
// in ".zip") is refilled from it: its last unpacking was stopped part-way. The scan holds each "TARN-ZEL" entry
// before testing its installed copy; the first entry whose installed copy is
// missing makes it fetch and copy every entry once and stop the scan, so a
// launcher entry after that one is not seen and nothing starts.
void LaunchZEL();

// The clean-up after a self-update: reads the artifact manifest (by then the
// release's) and removes, entry by entry, the installed copy and then the
// shipped copy, and last the downloaded compressed executable. Failed
// removals are ignored. The web folder, both manifests, the framework
// folder's other files and the launcher's running copy stay. Returns the
// manifest's read or decode error, in which case nothing is removed. Either
// way the clean-up's record is removed at the end: nothing more is owed.
Error deleteOldArtifacts();

// Writes the clean-up's record to the disk, before the executable is
// replaced; ForgetCleanUp() removes it when no clean-up follows.
void OweCleanUp();
void ForgetCleanUp();

// What a start finishes of an earlier one that was stopped part-way, before
// anything else touches the artifact files: removes the staged files
// (".NAME.XXXXXX.tmp", and the release manifest's "windows-amd64.json.tmp")
// left in the working, downloads and framework folders, and runs the
// clean-up after a self-update when its record says it is owed.
void FinishInterruptedWork();

}  // namespace updater::selfupdate
