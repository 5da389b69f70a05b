// Reading the fields of a request for the file server's answers
// (http_answers.h): its target, its byte ranges, the dates of its
// conditions. The head itself is read by the codec (http_codec.h). Pure
// functions over text; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_codec.h"

namespace platform::http {

// The decoded path of a request target in origin form ("/a?q") or absolute
// form ("http://host:port/a?q"); the query goes to `query`. Nullopt when the
// target is neither, or holds a bad percent escape.
std::optional<std::string> TargetPath(std::string_view target, std::string_view& query);

// Removes "." and ".." parts and repeated "/"; keeps a final "/".
std::string CleanPath(const std::string& raw);

struct ByteRange {
  uint64_t first;
  uint64_t last;
};

enum class RangeResult { kRanges, kInvalid, kNoOverlap };

// Reads a Range header ("bytes=a-b, c-, -n") for a file of `size` bytes:
// ranges cut at the end of the file, sorted, and merged where they overlap
// or touch, so that they never add up to more than the file; ranges that
// start beyond the end are dropped (kNoOverlap when none is left).
RangeResult ParseRanges(std::string_view header, uint64_t size, std::vector<ByteRange>& ranges);

}  // namespace platform::http
