// Reading the artifact manifest.
//
// ParseJSONFile is called from the main thread and from the artifact-check
// thread; it keeps no state. Callers keep runs on the same manifest apart.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "plinthkit/error.h"
#include "updater/utilities/software_details.h"

namespace updater::utilities {

using plinthkit::Error;

struct ManifestResult {
  std::vector<SoftwareDetails> entries;
  Error err;
};

// Reads the manifest at `path` (e.g. "./windows-amd64.json"). A manifest
// whose status cannot be read is first fetched from the local file server
// (ExtractArtifacts with the path minus its first "./" as box file name); a
// failed fetch ends the process. A file that exists is never fetched again,
// whatever it holds.
//
// Decoding follows the system's JSON reading rules (json_fields.h). "null"
// gives no entries and no error; text that is not well-formed JSON, or whose
// top level is not an array, gives no entries and an error; a value of the
// wrong type leaves only its field empty and the first such error comes back
// with all the entries. A read failure is logged and returned; a decoding
// failure is returned without a log line.
ManifestResult ParseJSONFile(const std::string& path);

// The decoding step alone, for bytes already read.
ManifestResult DecodeManifest(std::string_view bytes);

}  // namespace updater::utilities
