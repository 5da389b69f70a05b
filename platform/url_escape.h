// Percent-encoding of the words that go into URLs: the box file names in the
// local file server's addresses and links, the words of the update server's
// addresses.
//
// ASCII letters and digits always stand as they are; the caller's safe set
// names the other bytes that do; every other byte becomes "%" and two
// upper-case hexadecimal digits. A NUL byte is always encoded. Pure functions;
// any thread.
#pragma once

#include <string>
#include <string_view>

namespace platform {

struct UrlSafeSet {
  std::string_view kept;       // bytes besides letters and digits that stay
  bool blank_as_plus = false;  // a blank becomes "+" (the form of query words)
  bool escapes_kept = false;   // a "%" and two hexadecimal digits stay as they are
};

// A query component: "-", "_", ".", "~" stay, a blank becomes "+".
inline constexpr UrlSafeSet kUrlQueryWord = {"-_.~", true};
// A path: the unreserved bytes and "/" stay, so parts stay parts.
inline constexpr UrlSafeSet kUrlPath = {"-_.~/", false};
// A path in a link or a Location: every byte that may stand in a path stays,
// so only blanks, control bytes, "\", "%", "?", "#", quotes and brackets and
// bytes beyond ASCII are encoded.
inline constexpr UrlSafeSet kUrlHref = {"-_.~/!$&'()*+,;=:@", false};
// A query as a client sent it, passed on in a Location: escapes already in it
// stay, what may stand in a query stays, the rest (a lone "%" too) is encoded.
inline constexpr UrlSafeSet kUrlRawQuery = {"-_.~/?!$&'()*+,;=:@", false, true};

// Appends `text` percent-encoded by `safe` to `out`.
void AppendUrlEscaped(std::string& out, std::string_view text, const UrlSafeSet& safe);

// `text` percent-encoded by `safe`.
std::string UrlEscaped(std::string_view text, const UrlSafeSet& safe);

}  // namespace platform
