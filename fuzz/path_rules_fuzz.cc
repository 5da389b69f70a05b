// The path rule for names from the network (zip entries, secure-browser
// folders, manifest paths). Beyond not crashing, what it accepts must be a
// clean relative path that stays below the folder, and accepting is stable:
// the cleaned form is accepted again as itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater/utilities/path_rules.h"

namespace {

void Require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using updater::utilities::PathBelow;
  using updater::utilities::PathBelowFolder;
  std::string_view name(reinterpret_cast<const char*>(data), size);
  PathBelow below = PathBelowFolder(name);
  Require(below.inside == below.refusal.empty());
  if (!below.inside) {
    Require(below.relative.empty());
    return 0;
  }
  std::string_view relative = below.relative;
  Require(relative.empty() || (relative.front() != '/' && relative.back() != '/'));
  Require(relative.find('\\') == std::string_view::npos);
  Require(relative.find("//") == std::string_view::npos);
  for (char c : relative) Require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  size_t start = 0;
  while (start <= relative.size() && !relative.empty()) {
    size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view part = relative.substr(start, end - start);
    Require(part != ".." && part != "." && !part.empty());
    start = end + 1;
  }
  // No drive in front ("C:"); any other byte before a ":" is a plain name.
  if (relative.size() >= 2 && relative[1] == ':') {
    unsigned char first = static_cast<unsigned char>(relative[0]);
    Require(!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z')));
  }
  PathBelow again = PathBelowFolder(relative);
  Require(again.inside && again.relative == relative);
  return 0;
}
