// Reading HTTP/1.1 requests for the file server (http_server.h): the head
// of a request, its target, its byte ranges, the dates of its conditions.
// Pure functions over text; any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/resource_box.h"

namespace platform::http {

// One request's head, as views into the text it was read from.
struct Request {
  std::string_view method;
  std::string_view target;
  bool http10 = false;
  bool close = false;  // the connection ends after the answer
  bool expect_continue = false;
  bool chunked = false;
  std::optional<uint64_t> content_length;
  std::string_view range;
  std::string_view if_range;
  std::string_view if_modified_since;
  std::string_view if_unmodified_since;
};

// Parses a head (request line and header lines, with or without the final
// empty line; CRLF or LF line ends). False when it is malformed: a bad
// request line, a header line without a name, conflicting lengths, a
// transfer coding other than chunked.
bool ParseHead(std::string_view head, Request& req);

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

// "Tue, 09 Jan 2024 13:05:23 GMT".
std::string HttpDate(BoxTime when);
// Any of the three date forms of HTTP; nullopt for anything else.
std::optional<time_t> ParseHttpDate(std::string_view text);

bool EqualsNoCase(std::string_view a, std::string_view b);
// 0-15 for a hexadecimal digit, -1 otherwise.
int HexValue(char c);

}  // namespace platform::http
