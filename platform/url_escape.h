// Percent-encoding of the words that go into URLs: the box file names in the
// local file server's addresses, the words of the update server's addresses.
//
// ASCII letters and digits always stand as they are; the caller's safe set
// names the other bytes that do; every other byte becomes "%" and two
// upper-case hexadecimal digits. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace platform {

struct UrlSafeSet {
  std::string_view kept;       // bytes besides letters and digits that stay
  bool blank_as_plus = false;  // a blank becomes "+" (the form of query words)
};

// A query component: "-", "_", ".", "~" stay, a blank becomes "+".
inline constexpr UrlSafeSet kUrlQueryWord = {"-_.~", true};
// A path: the unreserved bytes and "/" stay, so parts stay parts.
inline constexpr UrlSafeSet kUrlPath = {"-_.~/", false};

// Appends `text` percent-encoded by `safe` to `out`.
void AppendUrlEscaped(std::string& out, std::string_view text, const UrlSafeSet& safe);

// `text` percent-encoded by `safe`.
std::string UrlEscaped(std::string_view text, const UrlSafeSet& safe);

}  // namespace platform
