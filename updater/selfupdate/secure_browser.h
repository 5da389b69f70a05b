// The secure-browser channels: two bundles on the centre's machine kept in
// step with the update server. Each channel has a small manifest on the
// server ("sbUpdate.json", "sbUpdateZELLive.json") giving the checksum of the
// channel's zip archive and the folder that holds the channel's folder. The
// archive is kept in "./metabase/ro/downloads", downloaded when it is missing
// or does not match, and once it matches the channel folder is emptied and
// the archive unpacked into the parent folder, in every run.
//
// CheckSBUpdate runs both channels, the standard one first, on the thread
// that calls it; the update cycle starts it on a detached thread of its own
// and nobody waits for it. It touches only its own two archives (and their
// download backups) and the channel folders, and reads the working settings
// SbUpdateURL and ZelLiveSbUpdateURL, which never change once it runs.
//
// The parent folder comes from the network, so it is held to the working
// folder: a relative path whose ".." parts never climb out of it ("\" and "/"
// both separate). An empty, absolute or climbing path is refused with an
// error line and the channel ends before anything is downloaded, emptied or
// unpacked; so is one that would put the channel folder on or above a file or
// folder of the program's own. An archive fills only its own channel folder:
// when one of its entries lies elsewhere, nothing of it is unpacked and the
// channel folder is not emptied ("SB Update Entry Refused: ").
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "plinthkit/downloadhelper/download_helper.h"
#include "plinthkit/error.h"

namespace updater::selfupdate {

using plinthkit::Error;

// Download passes that one channel may make in one run before it gives up on
// an archive that never matches its manifest.
inline constexpr int kSBDownloadPasses = 3;

// Where the channels keep their archives, in the working folder.
inline constexpr char kSBDownloadsFolder[] = "./metabase/ro/downloads/";

// The largest bundle archive downloaded: several times a real one.
inline constexpr uint64_t kLargestBundleArchive = uint64_t{512} << 20;

// What a run works from. The program uses DefaultSBUpdateOptions(); tests
// point the bases at a fake update server.
struct SBUpdateOptions {
  std::string sbUpdateURL;         // base of the standard channel, ends with "/"
  std::string zelLiveSbUpdateURL;  // base of the ZEL Live channel; may be empty
  // The manifest request: a connection within `manifest_connect`, and less
  // than one byte a second for `manifest_stall` gives up, and so does one
  // below the rate floor of every transfer (platform/rate_floor.h).
  std::chrono::milliseconds manifest_connect{std::chrono::seconds(30)};
  std::chrono::seconds manifest_stall{60};
  int download_passes = kSBDownloadPasses;
  // The program's own files and folders, relative to the working folder
  // (ProgramOwnedPaths()): no channel folder may lie on or above one.
  std::vector<std::string> owned;
  plinthkit::downloadhelper::DownloadOptions download =
      plinthkit::downloadhelper::BoundedDownload(kLargestBundleArchive);
};

// The working settings SbUpdateURL and ZelLiveSbUpdateURL, the bounds above
// and the download helper's own defaults.
SBUpdateOptions DefaultSBUpdateOptions();

// Runs both channels with DefaultSBUpdateOptions(). Logs "SB Update Checking
// Started" and, whatever the channels met, "SB Update Checking Ended".
void CheckSBUpdate();
void CheckSBUpdateWith(const SBUpdateOptions& options);

// Runs one channel: the manifest at base + manifest name, the archive at base
// + archive name. `live` picks the ZEL Live base and channel folder.
void updateZELExplorer(const std::string& base, const std::string& manifestName,
                       const std::string& archiveName, bool live, const SBUpdateOptions& options);

struct SBUpdateResult {
  std::string version;
  std::string hash;
  std::string localParentPath;
  Error err;
};

// GETs the manifest at `address` exactly as given (no query, no
// "Authorization") and reads the first JSON value of the body as the
// manifest, whatever the status. A failed request gives its error, a body
// that is not such a manifest (not JSON, not an object, a member that is not
// text) the reading error.
SBUpdateResult downloadUpdateSBJSON(const std::string& address, const SBUpdateOptions& options);

// The parent folder named by a manifest, as the channel uses it ("." for the
// working folder itself), or an error when it is empty or leads out of the
// working folder.
struct SBParentFolder {
  std::string path;
  Error err;
};
SBParentFolder ChannelParentFolder(const std::string& localParentPath);

// The program's own files and folders in the working folder, cleaned: the
// log, update and backup folders, the downloads, framework and web folders,
// both artifact manifests, the launcher's running copy and, when it lies
// there, the program itself.
std::vector<std::string> ProgramOwnedPaths();

// An error when the channel folder below `parent` (ChannelParentFolder's
// path) would be one of `owned` or hold one; its emptying would take it.
Error ChannelFolderClear(const std::string& parent, bool live,
                         const std::vector<std::string>& owned);

}  // namespace updater::selfupdate
