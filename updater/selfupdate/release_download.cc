#include "updater/selfupdate/release_download.h"

#include <cstdint>

#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/gzip_reader.h"
#include "platform/http_client.h"
#include "plinthkit/logginghelper/logging_helper.h"
#include "updater/selfupdate/address_words.h"
#include "updater/utilities/checksum.h"
#include "updater/utilities/file_services.h"
#include "updater/utilities/json_parser.h"

namespace updater::selfupdate {

using plinthkit::logginghelper::LogDebug;
using plinthkit::logginghelper::LogError;
using plinthkit::logginghelper::LogFatal;
using utilities::SoftwareDetails;

namespace {

constexpr int kDownloadAttempts = 10;
// The largest uncompressed image taken: several times the real one, which
// carries the resource box; a compressed file that unpacks to more is refused.
constexpr size_t kLargestImage = size_t{512} << 20;

// The manifest file written in place, as when no file can be made beside
// it: the old file is deleted (a failure is logged and passed over), then the
// file is created or truncated and written. Every other failure ends the
// process.
void writeManifestInPlace(const std::string& file_name, const std::string& body) {
  if (platform::StatFile(file_name).err.ok()) {
    if (Error err = platform::RemoveFileUnlessRunning(file_name); !err.ok()) {
      LogError("error in deleting hash.json: " + err.message());
    }
  }
  auto [file, create_err] = platform::File::OpenForWriting(file_name, 0666);
  if (!create_err.ok()) LogFatal("error in creating hash.json: " + create_err.message());
  Error err = file.Write(body.data(), body.size());
  if (err.ok()) err = file.Sync();
  if (Error close_err = file.Close(); err.ok()) err = close_err;
  if (!err.ok()) LogFatal("error Downloading hash.json: " + err.message());
}

// Writes `body` to a temporary file beside `file_name`, flushes it to the
// disk and moves it over `file_name`, so that readers on other threads, and
// the next start after a crash, see either the old manifest or the whole
// new one. Where the folder takes no new file, the manifest is written in
// place instead. Every other failure ends the process.
void storeManifest(const std::string& file_name, const std::string& body) {
  auto [staged, create_err] = platform::StagedFile::CreateAt(file_name, file_name + ".tmp", 0666);
  if (!create_err.ok()) {
    writeManifestInPlace(file_name, body);
    return;
  }
  Error write_err = staged.file().Write(body.data(), body.size());
  if (write_err.ok()) write_err = staged.Flush();
  if (!write_err.ok()) {
    // The fatal exit runs no destructors: the temporary file goes first.
    staged.Discard();
    LogFatal("error Downloading hash.json: " + write_err.message());
  }
  if (Error err = staged.Commit(); !err.ok()) {
    LogFatal("error in creating hash.json: " + err.message());
  }
}

// The answer's body as the artifact manifest that it must be: the manifest
// reader's own error, or an error when it lists no entries (no release has
// none: its first entry describes its compressed executable).
Error checkManifest(const std::string& body) {
  auto [entries, err] = utilities::DecodeManifest(body);
  if (!err.ok()) return err;
  if (entries.empty()) return Error("json: the release manifest lists no entries");
  return Error();
}

// The first entry's checksum against the file's, logged; false without entries.
bool matchesFirstEntry(const std::vector<SoftwareDetails>& entries, uint64_t checksum) {
  if (entries.empty()) return false;
  const std::string calculated = std::to_string(checksum);
  LogDebug("Hash from file: " + entries[0].HashChecksum);
  LogDebug("Calculated: " + calculated);
  return entries[0].HashChecksum == calculated;
}

// Leaves the release's compressed executable at `downloads_copy` unless it
// is there already (or cannot be had).
void ensureDownloadsCopy(const std::vector<SoftwareDetails>& entries,
                         const std::string& downloads_copy, const std::string& source_url,
                         const ReleaseSteps& steps) {
  if (platform::StatFile(downloads_copy).err.ok()) {
    uint64_t checksum = utilities::XXHashChecksum(downloads_copy);
    // Without entries there is nothing to compare with: the copy is used.
    if (entries.empty()) return;
    if (matchesFirstEntry(entries, checksum)) {
      LogDebug("File is already downloaded");
      return;
    }
    if (steps.checkAndExtractArtifacts) steps.checkAndExtractArtifacts();
    // A failed delete is passed over: the download moves the old copy aside
    // itself, and the update step's digest check refuses a stale image.
    platform::RemoveFileUnlessRunning(downloads_copy);
  } else if (steps.checkAndExtractArtifacts) {
    steps.checkAndExtractArtifacts();
  }
  downloadFile(source_url, downloads_copy, steps.download);
}

}  // namespace

ManifestDownload downloadUpdateHashJSON(const std::string& url, const std::string& file_name,
                                        const ManifestLimits& limits) {
  const std::string address = WithTimeQuery(url);
  platform::HttpRequestOptions options;
  options.connect_timeout = limits.connect;
  options.stall_timeout = limits.stall;
  options.body_limit = platform::kLargestJsonAnswer;
  options.body_end = platform::HttpBodyEnd::kFirstJsonValue;
  // The whole manifest arrives before anything is written.
  platform::HttpResponse response = platform::HttpGet(address, options);
  if (!response.err.ok()) return {file_name, false, response.err};
  if (response.status != 200) {
    return {file_name, false,
            Error("bad http status from " + address + ": " + response.status_line)};
  }
  // Only a manifest may take the working one's place: anything else (a
  // proxy's or a portal's HTML page, an empty list) would leave the centre
  // without a launcher from then on.
  if (Error err = checkManifest(response.body); !err.ok()) {
    return {file_name, false, err, /*not_a_manifest=*/true};
  }
  storeManifest(file_name, response.body);
  return {file_name, true, Error()};
}

void checkUpdateInFrameworkFolder(const std::vector<SoftwareDetails>& entries,
                                  const std::string& framework_copy,
                                  const std::string& downloads_copy) {
  if (!platform::StatFile(framework_copy).err.ok()) return;
  uint64_t checksum = utilities::XXHashChecksum(framework_copy);
  if (!matchesFirstEntry(entries, checksum)) return;
  LogDebug("File is already downloaded in Framework folder");
  // A failed copy leaves the downloads copy to be judged by itself.
  utilities::CopyFile(framework_copy, downloads_copy);
}

bool downloadFile(const std::string& source_url, const std::string& destination_path,
                  const plinthkit::downloadhelper::DownloadOptions& options) {
  auto [success, err] = plinthkit::downloadhelper::DownloadFile(source_url, destination_path, "NA",
                                                                kDownloadAttempts, options);
  if (success && err.ok()) {
    LogDebug("File Downloaded");
    return true;
  }
  LogError("Download Err: ", err);
  return false;
}

BinResult fetchBin(const Updater& u, const ReleaseSteps& steps) {
  const std::string& folder = steps.executable_folder;
  const std::string platform_word = QueryEscape(kPlatformWord);
  const std::string gz_name = platform_word + ".gz";
  const std::string manifest_name = platform_word + ".json";
  // 1-2. Where the compressed executable lies.
  LogDebug("Parent gz path : " + folder + "/metabase/ro/downloads");
  const std::string downloads_copy = folder + "/metabase/ro/downloads/" + gz_name;
  const std::string framework_copy = folder + "/metabase/ro/framework/" + gz_name;
  LogDebug("gz path : " + downloads_copy);
  // 3. Where the release lies on the update server.
  const std::string release =
      u.BinURL + QueryEscape(u.CmdName) + "/" + QueryEscape(u.Info.Version) + "/" + platform_word;
  const std::string manifest_url = release + ".json";
  const std::string gz_url = release + ".gz";
  // 4-6. The release's artifact manifest becomes the working one.
  LogError("Downloading JSON");
  ManifestDownload manifest =
      downloadUpdateHashJSON(manifest_url, manifest_name, steps.manifest_limits);
  LogDebug("Hash: " + manifest.file_name);
  if (manifest.not_a_manifest) {
    LogError("Error While Parsing File: " + manifest.err.message());
    return {"", manifest.err};
  }
  if (!manifest.stored) return {"", manifest.err};
  // 7.
  auto [entries, parse_err] = utilities::ParseJSONFile("./" + manifest_name);
  if (!parse_err.ok()) {
    LogError("Error While Parsing File: " + parse_err.message());
    return {"", parse_err};
  }
  // 8-9.
  LogDebug("New Path: " + folder + "/" + gz_name);
  LogDebug("CDN Url : " + gz_url);
  // 10-11. A matching framework copy spares the download.
  checkUpdateInFrameworkFolder(entries, framework_copy, downloads_copy);
  ensureDownloadsCopy(entries, downloads_copy, gz_url, steps);
  // 12. The reader owns the file and closes it on every way out.
  auto [reader, open_err] = platform::GzipReader::OpenFile(downloads_copy);
  LogDebug("URL: " + gz_url);
  if (!open_err.ok()) return {"", open_err};
  // 13.
  if (Error err = reader->ReadHeader(); !err.ok()) return {"", err};
  LogDebug("Fetched gz");
  // 14.
  auto [bytes, read_err] = reader->ReadAll(kLargestImage);
  if (!read_err.ok()) return {"", read_err};
  LogDebug("Binary created gz");
  return {std::move(bytes), Error()};
}

}  // namespace updater::selfupdate
