// Fuzz target for the first-JSON-value boundary of network answers.
//
// The input's first byte chooses the rest rule and how the remainder is cut
// into pieces; the remainder is the stream. Checked: feeding it in pieces
// keeps exactly what feeding it whole keeps; nothing is kept after the end;
// and for a stream that is one valid JSON document, the reading keeps all of
// the value and leaves only blanks behind it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/json_value_end.h"

namespace {

size_t Kept(platform::JsonValueEnd::Rest rest, std::string_view stream, size_t piece) {
  platform::JsonValueEnd end(rest);
  size_t kept = 0;
  for (size_t at = 0; at < stream.size(); at += piece) {
    std::string_view part = stream.substr(at, piece);
    size_t taken = end.Feed(part);
    if (taken > part.size()) abort();
    if (end.done() && end.Feed(part) != 0) abort();
    kept += taken;
    if (taken < part.size() && !end.done()) abort();
    if (end.done()) break;
  }
  return kept;
}

bool OnlyBlanks(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto rest = (data[0] & 1) ? platform::JsonValueEnd::Rest::kBlanks
                                  : platform::JsonValueEnd::Rest::kIgnored;
  const size_t piece = 1 + (data[0] >> 1);
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  const size_t whole = Kept(rest, stream, stream.size() + 1);
  if (whole > stream.size()) abort();
  if (Kept(rest, stream, piece) != whole) abort();

  // The parser takes a NUL byte for the end of its input; such streams are
  // left out of the comparison.
  if (stream.find('\0') == std::string_view::npos && !stream.starts_with("\xEF\xBB\xBF") &&
      nlohmann::json::accept(stream)) {
    // The value is kept whole, and what is left after it is blank.
    if (!OnlyBlanks(stream.substr(whole))) abort();
    if (rest == platform::JsonValueEnd::Rest::kBlanks && whole != stream.size()) abort();
    if (!nlohmann::json::accept(stream.substr(0, whole))) abort();
  }
  return 0;
}
