/*
 * Reads, writes and measures UTF-8 text. DecodeUtf8 is the one reader: ToUpperUnicode,
 * AppendEscapedUtf8 and FitToColumns each walk their input with it and step one byte past an
 * invalid start, while Encode writes code points back. Upper-casing uses a UTF-8 locale made once
 * for the process, so it does not follow the global locale; FitToColumns measures with wcwidth,
 * which does.
 */
#include "platform/unicode.h"

#include <locale.h>
#include <wchar.h>
#include <wctype.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace platform {
namespace {

// Picks one to four bytes by the value's size, e.g. U+2026 (below 0x10000) becomes E2 80 A6; the
// value is taken as given.
void Encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Made on the first call and kept for the process; if newlocale fails it stays (locale_t)0 and
// ToUpperUnicode then changes only ASCII letters.
locale_t Utf8Locale() {
  static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

std::string ToUpperUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  locale_t locale = Utf8Locale();
  for (size_t i = 0; i < text.size();) {
    auto [cp, len] = DecodeUtf8(text.substr(i));
    // Only one byte is skipped per invalid start, so "a\xffb" gives "A", U+FFFD, "B".
    if (len == 0) {
      Encode(0xFFFD, out);
      ++i;
      continue;
    }
    i += len;
    // ASCII letters are shifted directly; towupper_l leaves a character with no single upper-case
    // form, such as ß, as it is.
    if (cp >= 'a' && cp <= 'z') {
      cp -= 'a' - 'A';
    } else if (cp >= 0x80 && locale != static_cast<locale_t>(0)) {
      cp = static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), locale));
    }
    Encode(cp, out);
  }
  return out;
}

Utf8Char DecodeUtf8(std::string_view s) {
  if (s.empty()) return {};
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto tail = [&](size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
  auto bits = [&](size_t i) { return char32_t(byte(i) & 0x3F); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  // Lead bytes C0 and C1 are left out because they could only encode values below 0x80.
  if (b0 >= 0xC2 && b0 <= 0xDF && tail(1)) return {(char32_t(b0 & 0x1F) << 6) | bits(1), 2};
  if (b0 >= 0xE0 && b0 <= 0xEF && tail(1) && tail(2)) {
    // For example E0 80 AF yields 0x2F, below 0x800, and is refused as overlong.
    char32_t cp = (char32_t(b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return {};  // overlong or surrogate
    return {cp, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && tail(1) && tail(2) && tail(3)) {
    // F4 90 80 80 yields 0x110000 and is refused; lead bytes above F4 never reach here.
    char32_t cp = (char32_t(b0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
    if (cp < 0x10000 || cp > 0x10FFFF) return {};  // overlong or above U+10FFFF
    return {cp, 4};
  }
  return {};
}

void AppendEscapedUtf8(std::string& out, std::string_view text, const EscapeForm& form) {
  auto append_form = [&out](const char* printf_form, unsigned value) {
    char escape[16];
    int n = snprintf(escape, sizeof escape, printf_form, value);
    out.append(escape, static_cast<size_t>(n));
  };
  auto short_letter = [&form](char c) -> char {
    for (size_t k = 0; k + 1 < form.short_escapes.size(); k += 2) {
      if (form.short_escapes[k] == c) return form.short_escapes[k + 1];
    }
    return 0;
  };
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      // The short escape is tried first, so a control byte listed there, such as a line feed, gets
      // its letter and not byte_form.
      if (char letter = short_letter(static_cast<char>(c))) {
        out += '\\';
        out += letter;
      } else if (c < 0x20 ||
                 form.escaped_bytes.find(static_cast<char>(c)) != std::string_view::npos) {
        append_form(form.byte_form, c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    auto [cp, length] = DecodeUtf8(text.substr(i));
    if (length == 0) {
      if (form.bad_byte_as_replacement) {
        append_form(form.code_point_form, 0xFFFD);
      } else {
        append_form(form.byte_form, c);
      }
      ++i;
      continue;
    }
    bool escaped = false;
    // A character is escaped if any range holds it, e.g. the range {0x20AC, 0x20AC} writes the
    // euro sign in code_point_form.
    for (const auto& [first, last] : form.escaped_code_points) {
      escaped = escaped || (cp >= first && cp <= last);
    }
    if (escaped) {
      append_form(form.code_point_form, static_cast<unsigned>(cp));
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
}

std::string QuotedUtf8(std::string_view text, const EscapeForm& form) {
  std::string out = "\"";
  AppendEscapedUtf8(out, text, form);
  out += '"';
  return out;
}

std::string FitToColumns(std::string_view text, int room) {
  struct Cell {
    char32_t cp;
    int width;
  };
  std::vector<Cell> cells;
  int total = 0;
  for (size_t i = 0; i < text.size();) {
    auto [cp, len] = DecodeUtf8(text.substr(i));
    if (len == 0) {
      cp = 0xFFFD;
      len = 1;
    }
    i += len;
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) continue;
    // Outside a UTF-8 locale wcwidth knows only ASCII; count the rest as one column.
    int width = wcwidth(static_cast<wchar_t>(cp));
    if (width < 0) width = 1;
    cells.push_back({cp, width});
    total += width;
  }
  std::string out;
  if (room <= 0) return out;
  // Only a text strictly narrower than the room stays whole; "abcde" in 5 has total 5, so "abcd"
  // fills columns 0 to 3 and the ellipsis takes column 4.
  if (total < room) {
    for (const Cell& cell : cells) Encode(cell.cp, out);
    return out;
  }
  int used = 0;
  for (const Cell& cell : cells) {
    // A wide character that would reach the ellipsis column stops the copy; with room 1 nothing
    // fits and only the ellipsis is returned.
    if (used + cell.width > room - 1) break;
    Encode(cell.cp, out);
    used += cell.width;
  }
  Encode(0x2026, out);
  return out;
}

}  // namespace platform
