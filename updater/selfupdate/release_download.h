// The release download: once the update server announces another version,
// fetches that release's artifact manifest and its compressed executable and
// hands the update step the uncompressed image.
//
// fetchBin, in order:
//   1. GETs BinURL + CmdName/Info.Version/windows-amd64.json (with the time
//      query) and stores it as the working folder's artifact manifest
//      "windows-amd64.json", the file that the artifact check, the launch and
//      the clean-up after an update read. The manifest is replaced only once
//      the whole body has arrived and reads as a manifest, through a
//      temporary file beside it, flushed to the disk, and a rename, so every
//      reader sees either the old or the new manifest. When it cannot be
//      fetched, or is no manifest ("Error While Parsing File: " is logged),
//      the download ends with an error and the old manifest stays byte for
//      byte; when it cannot be written the process ends with status 1 after
//      a fatal log line.
//   2. Makes sure that "<executable's folder>/metabase/ro/downloads/
//      windows-amd64.gz" is the release's compressed executable: a copy there
//      or in ".../framework/" whose XXH64 (in decimal) equals the new
//      manifest's first "hashChecksum" is used; otherwise the artifact check
//      runs first and the file is then downloaded (DownloadFile, 10 attempts,
//      no token).
//   3. Decompresses that file into memory and returns it.
//
// Runs on the main thread inside the update cycle. The artifact check that
// it runs may meet the one that the update step started in the background;
// keeping the two apart is the artifact check's own business.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "plinthkit/downloadhelper/download_helper.h"
#include "updater/selfupdate/updater.h"
#include "updater/selfupdate/version_check.h"
#include "updater/utilities/software_details.h"

namespace updater::selfupdate {

// How long the release manifest request may wait. The request runs on the
// main thread before the console's event loop starts, so a silent server must
// not hold it for ever: the connection has to be made within 30 seconds, and
// the request is given up when less than one byte a second arrives for 60
// seconds (also while it waits for the answer to begin), or when it falls
// below the rate floor of every transfer (platform/rate_floor.h).
struct ManifestLimits {
  std::chrono::milliseconds connect{30000};
  std::chrono::seconds stall{60};
};

// The largest compressed executable downloaded: the largest image taken
// (a compressed file is never much larger than what it holds).
inline constexpr uint64_t kLargestCompressedImage = uint64_t{512} << 20;

// What the release download calls outside itself; the program's values come
// from DefaultUpdateSteps(), tests hand in their own.
struct ReleaseSteps {
  // The folder that holds "metabase": the executable's folder.
  std::string executable_folder;
  // The artifact check, run on this thread before a compressed executable
  // is downloaded; its result is not looked at. Empty: none runs.
  std::function<void()> checkAndExtractArtifacts;
  ManifestLimits manifest_limits;
  plinthkit::downloadhelper::DownloadOptions download =
      plinthkit::downloadhelper::BoundedDownload(kLargestCompressedImage);
};

// The uncompressed executable of release u.Info.Version, or the first error
// (a manifest that could not be fetched or read, a compressed executable that
// is missing after its download, a damaged or non-gzip file).
BinResult fetchBin(const Updater& u, const ReleaseSteps& steps);

struct ManifestDownload {
  std::string file_name;
  bool stored = false;
  // Why nothing was stored: the request's error, the status line, or the
  // manifest reader's error for a body that is no manifest.
  Error err;
  bool not_a_manifest = false;  // the body arrived but is no manifest
};

// GETs `url` with the time query and stores the body, up to the end of its
// first JSON value (at most platform::kLargestJsonAnswer bytes), as
// `file_name` (relative to the working folder), once it reads as an artifact
// manifest with at least one entry; whatever the server sends after that value
// is neither waited for nor stored. A failed request, a status other than 200,
// a body cut short or a body that is no manifest store nothing and leave the
// file byte for byte as it was. The body goes to "<file_name>.tmp", is flushed
// and renamed over the file; where that file cannot be made (a folder that
// takes no new file), the old file is deleted if it can be and the manifest is
// written in place. A manifest that cannot be written either way ends the
// process with status 1.
ManifestDownload downloadUpdateHashJSON(const std::string& url, const std::string& file_name,
                                        const ManifestLimits& limits = {});

// Copies the framework copy over the downloads copy when its checksum equals
// the first entry's "hashChecksum". No entries, a missing framework copy or
// another checksum: nothing happens. The framework copy is never changed.
void checkUpdateInFrameworkFolder(const std::vector<utilities::SoftwareDetails>& entries,
                                  const std::string& framework_copy,
                                  const std::string& downloads_copy);

// DownloadFile with 10 attempts and no Authorization header; true only when
// it reported success without an error ("Download Err: " is logged otherwise).
bool downloadFile(const std::string& source_url, const std::string& destination_path,
                  const plinthkit::downloadhelper::DownloadOptions& options = {});

}  // namespace updater::selfupdate
