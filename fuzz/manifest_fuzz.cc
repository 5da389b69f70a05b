// The artifact manifest reader: a release's manifest comes from the update
// server and is decoded as it stands, then its paths meet the path rule.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updater/utilities/json_parser.h"
#include "updater/utilities/path_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace updater::utilities;
  ManifestResult manifest =
      DecodeManifest(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const SoftwareDetails& entry : manifest.entries) {
    (void)EntryPathsInsideWorkingFolder(entry);
  }
  return 0;
}
