// The parts of a path, walked the one way every cleaner here walks them:
// split at the separators, drop empty and "." parts, and let ".." take away
// the part before it. What a ".." with no part before it means is the rule of
// the kind of path:
//   - a Windows path under a root, or a URL path: it is dropped ("\..\a" is
//     "\a");
//   - a relative Windows path: it is kept ("..\a" stays "..\a"; a later ".."
//     never takes away a kept one);
//   - a name from an archive or a manifest that must stay below its folder:
//     it refuses the whole path.
// Pure function; any thread.
#pragma once

#include <string_view>
#include <vector>

namespace platform {

enum class PartAbove {
  kDrop,    // a ".." above the top is dropped
  kKeep,    // a ".." above the top stays a part of its own
  kRefuse,  // a ".." above the top refuses the path
};

struct PathParts {
  std::vector<std::string_view> parts;  // views into the walked path
  bool refused = false;                 // kRefuse only: a ".." climbed out; no parts then
};

// The parts of `path`, split at any byte of `separators`.
PathParts WalkPathParts(std::string_view path, std::string_view separators, PartAbove above);

}  // namespace platform
