#include "updater/selfupdate/secure_browser.h"

#include <cctype>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "platform/file.h"
#include "platform/http_client.h"
#include "platform/os.h"
#include "platform/zip_reader.h"
#include "plinthkit/filehelper/file_helper.h"
#include "plinthkit/logginghelper/logging_helper.h"
#include "updater/selfupdate/artifact_installation.h"
#include "updater/service_addresses.h"
#include "updater/utilities/box_server.h"
#include "updater/utilities/checksum.h"
#include "updater/utilities/file_services.h"
#include "updater/utilities/json_fields.h"
#include "updater/utilities/path_rules.h"
#include "updater/utilities/quoted_text.h"
#include "updater/utilities/zipper.h"

namespace updater::selfupdate {

using plinthkit::logginghelper::LogDebug;
using plinthkit::logginghelper::LogError;

namespace {

// One channel's run: what it works from and the download passes it has left.
struct ChannelRun {
  const SBUpdateOptions& options;
  int passesLeft;
};

// The address's scheme as a URL parser reads it: the text before the first
// ":" when that is a scheme word, otherwise none.
std::string schemeOf(const std::string& address) {
  size_t colon = address.find(':');
  if (colon == std::string::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(address[0]))) {
    return "";
  }
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(address[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return "";
    scheme += static_cast<char>(std::tolower(c));
  }
  return scheme;
}

// Refuses an address that no GET can be sent to; a bare manifest name (the
// empty ZEL Live base) has no scheme at all.
Error requestableAddress(const std::string& address) {
  std::string scheme = schemeOf(address);
  if (scheme != "http" && scheme != "https") {
    return Error("Get \"" + address + "\": unsupported protocol scheme \"" + scheme + "\"");
  }
  return platform::CheckURL(address);
}

void checkReplaceSBUpdate(const std::string& version, const std::string& hash,
                          const std::string& localParentPath, const std::string& archivePath,
                          const std::string& archiveName, bool live, ChannelRun& run);

const char* channelFolderName(bool live) { return live ? "sbUpdateZELLive" : "sbUpdate"; }

// The first entry of the archive that would land outside the channel folder
// (`channel`, below the unpack target), as an error; none when every entry
// lies inside it. An archive that cannot be read is left to the unpacking,
// which meets the same failure.
Error entryOutsideChannel(const std::string& archivePath, const std::string& channel) {
  auto [reader, open_err] = platform::ZipReader::Open(archivePath);
  if (!open_err.ok()) return Error();
  for (size_t i = 0; i < reader->EntryCount(); ++i) {
    auto [entry, entry_err] = reader->Entry(i);
    if (!entry_err.ok()) return Error();
    utilities::PathBelow below = utilities::PathBelowFolder(entry.name);
    const bool inside = below.inside && (below.relative.starts_with(channel + "/") ||
                                         (below.relative == channel && entry.is_folder));
    if (!inside) {
      return Error("zip entry " + utilities::QuotedText(entry.name) +
                   " lies outside the channel folder " + channel);
    }
  }
  return Error();
}

// The version and hash come along with the channel and decide nothing here.
void copySBUpdateToDestination([[maybe_unused]] const std::string& version,
                               [[maybe_unused]] const std::string& hash,
                               const std::string& localParentPath, const std::string& archivePath,
                               bool live) {
  // The archive may fill only its own channel folder: one entry that lies
  // elsewhere refuses it whole, before anything is emptied or written.
  if (Error err = entryOutsideChannel(archivePath, channelFolderName(live)); !err.ok()) {
    LogError("SB Update Entry Refused: ", err);
    return;
  }
  // Both results are left alone: RemoveContents logs its own failures (a
  // channel folder that does not exist yet among them) and a failed unpack
  // keeps what it wrote.
  utilities::RemoveContents(localParentPath + "/" + channelFolderName(live));
  utilities::Unzip(archivePath, localParentPath);
}

// One download pass, then the verification.
void downloadReplaceUpdate(const std::string& version, const std::string& hash,
                           const std::string& localParentPath, const std::string& archivePath,
                           const std::string& archiveName, bool live, ChannelRun& run) {
  --run.passesLeft;
  const std::string& base = live ? run.options.zelLiveSbUpdateURL : run.options.sbUpdateURL;
  auto [success, err] = plinthkit::downloadhelper::DownloadFile(base + archiveName, archivePath,
                                                                "NA", 10, run.options.download);
  if (!success || !err.ok()) {
    LogError("Download Err: ", err);
    return;
  }
  LogDebug("SB Update Downloaded");
  checkReplaceSBUpdate(version, hash, localParentPath, archivePath, archiveName, live, run);
}

void checkReplaceSBUpdate(const std::string& version, const std::string& hash,
                          const std::string& localParentPath, const std::string& archivePath,
                          const std::string& archiveName, bool live, ChannelRun& run) {
  std::string checksum = std::to_string(utilities::XXHashChecksum(archivePath));
  LogDebug("Checking SBUpdate HASh: ", checksum, "-----------", hash);
  if (checksum == hash) {
    // A backup that a download stopped before its end left beside a matching
    // archive is no longer needed by anything.
    platform::RemoveFileUnlessRunning(plinthkit::downloadhelper::BackupPath(archivePath));
    copySBUpdateToDestination(version, hash, localParentPath, archivePath, live);
    return;
  }
  // Out of download passes: the channel ends without unpacking; the
  // verification lines above are all that is logged.
  if (run.passesLeft > 0) {
    downloadReplaceUpdate(version, hash, localParentPath, archivePath, archiveName, live, run);
  }
}

}  // namespace

std::vector<std::string> ProgramOwnedPaths() {
  std::vector<std::string> owned = {
      "logs",  // the log file and its rotated copies
      "updates",  "backups",         kDownloadsFolder,   kFrameworkFolder,
      kWebFolder, kArtifactManifest, "windows-386.json", utilities::kRunningCopy,
  };
  // The program itself, when it lies in the working folder.
  const platform::PathResult& program = platform::ExecutablePath();
  std::error_code ec;
  std::filesystem::path here = std::filesystem::current_path(ec);
  if (program.err.ok() && !ec) {
    std::string relative = std::filesystem::path(program.path).lexically_relative(here).string();
    if (!relative.empty() && !relative.starts_with("..")) owned.push_back(relative);
  }
  for (std::string& path : owned) path = utilities::PathBelowFolder(path).relative;
  return owned;
}

SBUpdateOptions DefaultSBUpdateOptions() {
  SBUpdateOptions options;
  options.sbUpdateURL = SbUpdateURL;
  options.zelLiveSbUpdateURL = ZelLiveSbUpdateURL;
  options.owned = ProgramOwnedPaths();
  return options;
}

void CheckSBUpdate() { CheckSBUpdateWith(DefaultSBUpdateOptions()); }

void CheckSBUpdateWith(const SBUpdateOptions& options) {
  LogDebug("SB Update Checking Started");
  // Each channel ends on its own failures; the second runs whatever the first met.
  updateZELExplorer(options.sbUpdateURL, "sbUpdate.json", "sbUpdate.zip", false, options);
  updateZELExplorer(options.zelLiveSbUpdateURL, "sbUpdateZELLive.json", "sbUpdateZELLive.zip", true,
                    options);
  LogDebug("SB Update Checking Ended");
}

void updateZELExplorer(const std::string& base, const std::string& manifestName,
                       const std::string& archiveName, bool live, const SBUpdateOptions& options) {
  SBUpdateResult manifest = downloadUpdateSBJSON(base + manifestName, options);
  if (!manifest.err.ok()) {
    LogError("Error While Downloading SB Update JSON: ", manifest.err);
    return;
  }
  if (manifest.hash.empty()) return;
  SBParentFolder parent = ChannelParentFolder(manifest.localParentPath);
  if (parent.err.ok()) parent.err = ChannelFolderClear(parent.path, live, options.owned);
  if (!parent.err.ok()) {
    LogError("SB Update Folder Refused: ", parent.err);
    return;
  }
  std::string archivePath = kSBDownloadsFolder + archiveName;
  ChannelRun run{options, options.download_passes};
  if (!plinthkit::filehelper::FileAvailabilityCheck(archivePath)) {
    downloadReplaceUpdate(manifest.version, manifest.hash, parent.path, archivePath, archiveName,
                          live, run);
  } else {
    checkReplaceSBUpdate(manifest.version, manifest.hash, parent.path, archivePath, archiveName,
                         live, run);
  }
}

SBUpdateResult downloadUpdateSBJSON(const std::string& address, const SBUpdateOptions& options) {
  if (Error err = requestableAddress(address); !err.ok()) return {"", "", "", err};
  platform::HttpRequestOptions request;
  request.connect_timeout = options.manifest_connect;
  request.stall_timeout = options.manifest_stall;
  request.body_limit = platform::kLargestJsonAnswer;
  request.body_end = platform::HttpBodyEnd::kFirstJsonValue;
  platform::HttpResponse response = platform::HttpGet(address, request);
  if (!response.err.ok()) return {"", "", "", response.err};

  // The server answers with the manifest object whatever its status.
  std::istringstream body(std::move(response.body));
  utilities::ParsedJson parsed = utilities::ParseFirstJson(body);
  if (!parsed.err.ok()) return {"", "", "", parsed.err};
  SBUpdateResult result;
  result.err = utilities::DecodeFields(
      parsed.value, "SBUpdate",
      {utilities::TextField("version", &result.version), utilities::TextField("hash", &result.hash),
       utilities::TextField("localParentPath", &result.localParentPath)});
  return result;
}

SBParentFolder ChannelParentFolder(const std::string& localParentPath) {
  if (localParentPath.empty()) return {"", Error("the manifest names no localParentPath")};
  utilities::PathBelow below = utilities::PathBelowFolder(localParentPath);
  if (!below.inside) {
    return {"", utilities::PathInsideWorkingFolder("localParentPath", localParentPath)};
  }
  return {below.relative.empty() ? "." : below.relative, Error()};
}

Error ChannelFolderClear(const std::string& parent, bool live,
                         const std::vector<std::string>& owned) {
  const std::string channel =
      utilities::PathBelowFolder(parent + "/" + channelFolderName(live)).relative;
  for (const std::string& path : owned) {
    if (path == channel || path.starts_with(channel + "/")) {
      return Error("the channel folder " + channel + " would lie on or above the program's own " +
                   path);
    }
  }
  return Error();
}

}  // namespace updater::selfupdate
