// Unicode text helpers over UTF-8 strings.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

// Maps every letter to its upper-case form by the simple one-to-one Unicode
// mapping and keeps every other character; a byte that is not valid UTF-8
// becomes U+FFFD.
std::string ToUpperUnicode(std::string_view text);

// The one UTF-8 reader of the system: the code point of the valid sequence at
// the start of `text` and its length (1 to 4), or length 0 when `text` does not
// start with one: a stray continuation byte, a cut-off or overlong sequence, a
// surrogate, or a value above U+10FFFF. Length 0 for "". Every walk over text
// steps one byte past an invalid start, so each bad byte counts once.
struct Utf8Char {
  char32_t code_point = 0;
  size_t length = 0;
};
Utf8Char DecodeUtf8(std::string_view text);

// How AppendEscapedUtf8 writes a text inside a quoted literal: a table of the
// characters that are escaped and of the escape each one gets. Every other
// valid character is copied as it is. The defaults are JSON's \uNNNN forms.
struct EscapeForm {
  // Pairs of a byte and the letter of its short escape: "\"\"\nn" writes a
  // quote as \" and a line feed as \n.
  std::string_view short_escapes;
  // ASCII bytes beyond the control bytes 0x00-0x1F (which are always escaped)
  // that are written in `byte_form`.
  std::string_view escaped_bytes = "";
  // printf form of an escaped byte ("\\u%04x" or "\\x%02x").
  const char* byte_form = "\\u%04x";
  // Inclusive ranges of code points above U+007F written in `code_point_form`.
  std::span<const std::pair<char32_t, char32_t>> escaped_code_points = {};
  const char* code_point_form = "\\u%04x";
  // A byte that does not start a valid sequence: true writes U+FFFD in
  // `code_point_form`, false writes the byte itself in `byte_form`.
  bool bad_byte_as_replacement = true;
};

// Appends `text` to `out` escaped by `form` (no quotes around it).
void AppendEscapedUtf8(std::string& out, std::string_view text, const EscapeForm& form);

// `text` escaped by `form` between double quotes.
std::string QuotedUtf8(std::string_view text, const EscapeForm& form);

// The part of `text` that a screen shows in `room` columns: a text narrower
// than the room stays whole; a text as wide as the room or wider keeps the
// characters that fit in all but the last column, followed by an ellipsis
// ("\u2026") in that column. Control characters take no column and are left
// out; a byte that is not valid UTF-8 becomes U+FFFD.
std::string FitToColumns(std::string_view text, int room);

}  // namespace platform
