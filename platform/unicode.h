// Unicode text helpers over UTF-8 strings.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Maps every letter to its upper-case form by the simple one-to-one Unicode
// mapping and keeps every other character; a byte that is not valid UTF-8
// becomes U+FFFD.
std::string ToUpperUnicode(std::string_view text);

// The length (1 to 4) of the valid UTF-8 sequence at the start of `text`, or 0
// when it does not start with one: a stray continuation byte, a cut-off or
// overlong sequence, a surrogate, or a value above U+10FFFF. 0 for "".
size_t Utf8SequenceLength(std::string_view text);

// The part of `text` that a screen shows in `room` columns: a text narrower
// than the room stays whole; a text as wide as the room or wider keeps the
// characters that fit in all but the last column, followed by an ellipsis
// ("\u2026") in that column. Control characters take no column and are left
// out; a byte that is not valid UTF-8 becomes U+FFFD.
std::string FitToColumns(std::string_view text, int room);

}  // namespace platform
