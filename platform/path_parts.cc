/*
 * Splits a path at the given separator bytes into views of its parts, resolving "." and ".." as it
 * goes and handling a ".." with nothing before it by the PartAbove rule.
 */
#include "platform/path_parts.h"

namespace platform {

PathParts WalkPathParts(std::string_view path, std::string_view separators, PartAbove above) {
  PathParts result;
  std::vector<std::string_view>& parts = result.parts;
  size_t start = 0;
  // `<=` lets the loop see the empty part after a final separator, and lets an empty path pass
  // once and yield no parts.
  while (start <= path.size()) {
    size_t end = path.find_first_of(separators, start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      parts.push_back(part);
    } else if (!parts.empty() && !(above == PartAbove::kKeep && parts.back() == "..")) {
      parts.pop_back();
    } else if (above == PartAbove::kKeep) {
      parts.push_back(part);
    } else if (above == PartAbove::kRefuse) {
      parts.clear();
      result.refused = true;
      return result;
    }
  }
  return result;
}

}  // namespace platform
