/*
 * Turns manifest bytes into SoftwareDetails entries. DecodeManifest parses the JSON, requires a
 * top-level array and decodes each element through the key-to-member table from FieldsOf, keeping
 * the first element error. ParseJSONFile first calls ExtractArtifacts when the manifest's status
 * cannot be read. It then reads the file and hands its bytes to DecodeManifest.
 */
#include "updater/utilities/json_parser.h"

#include <filesystem>
#include <system_error>

#include "platform/file.h"
#include "plinthkit/logginghelper/logging_helper.h"
#include "updater/utilities/box_server.h"
#include "updater/utilities/json_fields.h"

namespace updater::utilities {

using plinthkit::logginghelper::LogDebug;
using plinthkit::logginghelper::LogError;

namespace {

// Names the record in decoding errors, as in "[]SoftwareDetails" and
// "SoftwareDetails.hashChecksum".
constexpr char kRecordName[] = "SoftwareDetails";

// The pointers point into d, so the list is only good while d lives; DecodeFields fills d through
// them.
std::vector<JsonField> FieldsOf(SoftwareDetails* d) {
  return {
      TextField("softwareId", &d->SoftwareID),
      TextField("artifactName", &d->ArtifactName),
      TextField("hashChecksum", &d->HashChecksum),
      TextField("centerInfoUrl", &d->CenterInfoURL),
      TextField("statusCheckingUrl", &d->StatusCheckingURL),
      TextField("oldFilePath", &d->OldFilePath),
      TextField("downloadFilePath", &d->DownloadFilePath),
      TextField("newFilePath", &d->NewFilePath),
      BoolField("requireStatusChecking", &d->RequireStatusChecking),
  };
}

// The box file name of a manifest path: the path minus its first "./".
std::string BoxFileName(const std::string& path) {
  std::string name = path;
  // Only the first "./" is removed, wherever it stands: "./windows-amd64.json" gives
  // "windows-amd64.json".
  if (size_t at = name.find("./"); at != std::string::npos) name.erase(at, 2);
  return name;
}

}  // namespace

ManifestResult DecodeManifest(std::string_view bytes) {
  auto [value, parse_err] = ParseJson(bytes);
  if (!parse_err.ok()) return {{}, parse_err};
  if (value.is_null()) return {};
  if (!value.is_array()) {
    return {{},
            Error("json: cannot unmarshal " + JsonTypeWord(value) + " into value of type []" +
                  kRecordName)};
  }
  ManifestResult result;
  result.entries.reserve(value.size());
  for (const JsonValue& element : value) {
    // The entry is added before decoding, so an element that fails still keeps its place, empty or
    // partly filled.
    SoftwareDetails& details = result.entries.emplace_back();
    Error err = DecodeFields(element, kRecordName, FieldsOf(&details));
    // Later elements are still decoded; only the first error is kept.
    if (!err.ok() && result.err.ok()) result.err = err;
  }
  return result;
}

ManifestResult ParseJSONFile(const std::string& path) {
  LogDebug("JSON Parsing Started:  ", path);
  std::error_code ec;
  // The error_code form does not throw; a status error is treated like a missing file.
  std::filesystem::file_status status = std::filesystem::status(path, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found)
    ExtractArtifacts(BoxFileName(path), path);

  auto [bytes, read_err] = platform::ReadFile(path);
  if (!read_err.ok()) {
    LogError(read_err.message());
    return {{}, read_err};
  }
  ManifestResult result = DecodeManifest(bytes);
  // Returning here skips the end log line, which the tests count to tell success from failure.
  if (!result.err.ok()) return result;
  LogDebug("JSON Parsing Ended:  ");
  return result;
}

}  // namespace updater::utilities
