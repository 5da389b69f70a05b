/*
 * Turns parts of a parsed request into what the file server needs. TargetPath strips a scheme and
 * authority, splits off the query and fragment, and percent-decodes the path. CleanPath normalizes
 * a path, and ParseRanges turns a Range header into sorted, merged byte ranges inside the file.
 * None of them keeps state between calls.
 */
#include "platform/http_request.h"

#include <algorithm>
#include <cctype>

#include "platform/path_parts.h"

namespace platform::http {

// Removes "." and ".." parts and repeated "/"; keeps a final "/".
std::string CleanPath(const std::string& raw) {
  // Rooting a relative path ("a/b" becomes "/a/b") and turning an empty one into "/" also
  // guarantees that path.back() below has a byte to read.
  std::string path = raw.empty() || raw[0] != '/' ? "/" + raw : raw;
  std::string clean = "/";
  for (std::string_view part : WalkPathParts(path, "/", PartAbove::kDrop).parts) {
    // The separator goes before every part but the first, since clean already starts with "/".
    if (clean.size() > 1) clean += '/';
    clean += part;
  }
  // A path ending in "/", "/." or "/.." names a directory, so the result keeps a final "/":
  // "/a/b/." ends with "/". A result of only "/" gets no second one.
  bool trailing = path.back() == '/' ||
                  (path.size() >= 2 && path.compare(path.size() - 2, 2, "/.") == 0) ||
                  (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0);
  if (trailing && clean.size() > 1) clean += '/';
  return clean;
}

namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace

// The decoded path of a request target in origin form ("/a?q") or absolute
// form ("http://host:port/a?q"); the query goes to `query`. Nullopt when the
// target is malformed.
std::optional<std::string> TargetPath(std::string_view target, std::string_view& query) {
  if (StartsWithNoCase(target, "http://") || StartsWithNoCase(target, "https://")) {
    target.remove_prefix(target.find("//") + 2);
    size_t path_start = target.find_first_of("/?");
    target =
        path_start == std::string_view::npos ? std::string_view("/") : target.substr(path_start);
  }
  if (target.empty() || (target[0] != '/' && target[0] != '?')) return std::nullopt;
  // The path ends at the first "?" or "#"; the query runs from "?" up to any "#", and the fragment
  // is dropped.
  size_t mark = target.find_first_of("?#");
  std::string_view raw = target.substr(0, mark);
  query = std::string_view();
  if (mark != std::string_view::npos && target[mark] == '?') {
    query = target.substr(mark + 1);
    query = query.substr(0, query.find('#'));
  }
  std::string path;
  path.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      path += raw[i];
      continue;
    }
    // Only the path is decoded, after the split, so "%3F" becomes a literal "?" in the path. A "%"
    // needs two hexadecimal digits after it: "%41" gives "A", while "%4" at the end or "%G1" makes
    // the target malformed.
    if (i + 2 >= raw.size() || HexValue(raw[i + 1]) < 0 || HexValue(raw[i + 2]) < 0) {
      return std::nullopt;
    }
    path += static_cast<char>(HexValue(raw[i + 1]) * 16 + HexValue(raw[i + 2]));
    i += 2;
  }
  return path;
}

// Reads "bytes=a-b, c-, -n" for a file of `size` bytes: ranges cut at the
// end of the file, sorted, and merged where they overlap or touch; ranges
// that start beyond the end are dropped.
RangeResult ParseRanges(std::string_view header, uint64_t size, std::vector<ByteRange>& ranges) {
  if (!StartsWithNoCase(header, "bytes=")) return RangeResult::kInvalid;
  std::string_view list = header.substr(6);
  bool no_overlap = false;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view spec = TrimBlanks(list.substr(0, comma));
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    // Empty list elements are skipped, so "bytes=0-1,,5-9" reads as two ranges.
    if (spec.empty()) continue;
    size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return RangeResult::kInvalid;
    std::string_view start = TrimBlanks(spec.substr(0, dash));
    std::string_view end = TrimBlanks(spec.substr(dash + 1));
    if (start.empty()) {
      // The suffix form "-n" takes the last n bytes: with size 1000, "-500" gives 500-999, and
      // "-5000" gives the whole file, 0-999.
      auto suffix = ParseDecimal(end);
      if (!suffix) return RangeResult::kInvalid;
      // A zero suffix, or any suffix of an empty file, selects nothing; it counts toward
      // kNoOverlap rather than making the header invalid.
      if (*suffix == 0 || size == 0) {
        no_overlap = true;
        continue;
      }
      ranges.push_back({size - std::min(*suffix, size), size - 1});
      continue;
    }
    auto first = ParseDecimal(start);
    if (!first) return RangeResult::kInvalid;
    // An open end ("500-") runs to the last byte. For an empty file, any start is at or past the
    // end, so that range is dropped below.
    std::optional<uint64_t> last = size == 0 ? 0 : size - 1;
    if (!end.empty()) {
      last = ParseDecimal(end);
      if (!last || *last < *first) return RangeResult::kInvalid;
    }
    // A start at or beyond the end is dropped but noted, so a header whose every range starts past
    // the end answers kNoOverlap rather than kInvalid.
    if (*first >= size) {
      no_overlap = true;
      continue;
    }
    ranges.push_back({*first, std::min(*last, size - 1)});
  }
  // An empty list without no_overlap means only empty elements were given, as in "bytes=".
  if (ranges.empty()) return no_overlap ? RangeResult::kNoOverlap : RangeResult::kInvalid;
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.first < b.first; });
  size_t kept = 0;
  for (size_t i = 1; i < ranges.size(); ++i) {
    // Ranges that overlap or touch merge: 0-4 and 5-9 become 0-9, while 0-4 and 7-9 stay apart.
    // kept indexes the range being grown, and later ranges are compacted behind it.
    if (ranges[i].first <= ranges[kept].last + 1) {
      ranges[kept].last = std::max(ranges[kept].last, ranges[i].last);
    } else {
      ranges[++kept] = ranges[i];
    }
  }
  ranges.resize(kept + 1);
  return RangeResult::kRanges;
}

}  // namespace platform::http
