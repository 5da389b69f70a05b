// Unicode text helpers over UTF-8 strings.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Maps every letter to its upper-case form by the simple one-to-one Unicode
// mapping and keeps every other character; a byte that is not valid UTF-8
// becomes U+FFFD.
std::string ToUpperUnicode(std::string_view text);

}  // namespace platform
