#include "updater/utilities/quoted_text.h"

#include <cstdint>
#include <cstdio>

namespace updater::utilities {
namespace {

// The code point of the valid UTF-8 sequence at the start of `s` and its
// length, or length 0 when the sequence is not valid.
struct Decoded {
  uint32_t rune = 0;
  size_t length = 0;
};

Decoded DecodeUtf8(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto tail = [&](size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
  unsigned char b0 = byte(0);
  if (b0 >= 0xC2 && b0 <= 0xDF && tail(1)) return {((b0 & 0x1Fu) << 6) | (byte(1) & 0x3Fu), 2};
  if (b0 >= 0xE0 && b0 <= 0xEF && tail(1) && tail(2)) {
    uint32_t r = ((b0 & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {};
    return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && tail(1) && tail(2) && tail(3)) {
    uint32_t r = ((b0 & 0x07u) << 18) | ((byte(1) & 0x3Fu) << 12) | ((byte(2) & 0x3Fu) << 6) |
                 (byte(3) & 0x3Fu);
    if (r < 0x10000 || r > 0x10FFFF) return {};
    return {r, 4};
  }
  return {};
}

void AppendHexEscape(std::string& out, const char* form, unsigned value) {
  char text[16];
  int n = snprintf(text, sizeof text, form, value);
  out.append(text, static_cast<size_t>(n));
}

}  // namespace

std::string QuotedText(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            AppendHexEscape(out, "\\x%02x", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    Decoded d = DecodeUtf8(text.substr(i));
    if (d.length == 0) {
      AppendHexEscape(out, "\\x%02x", c);
      ++i;
    } else if ((d.rune >= 0x80 && d.rune <= 0x9F) || d.rune == 0x2028 || d.rune == 0x2029) {
      AppendHexEscape(out, "\\u%04x", d.rune);
      i += d.length;
    } else {
      out.append(text.substr(i, d.length));
      i += d.length;
    }
  }
  out += '"';
  return out;
}

}  // namespace updater::utilities
