/*
 * Percent-encodes text byte by byte, keeping ASCII letters, digits and the bytes a UrlSafeSet
 * names; UrlEscaped only reserves room and calls AppendUrlEscaped.
 */
#include "platform/url_escape.h"

namespace platform {

namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

}  // namespace

void AppendUrlEscaped(std::string& out, std::string_view text, const UrlSafeSet& safe) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    unsigned char byte = static_cast<unsigned char>(c);
    bool letter_or_digit = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= '0' && byte <= '9');
    // Only the "%" needs this test: the two hex digits after it are kept anyway as digits or
    // letters, so "%41" stays whole while "%4g" becomes "%254g".
    bool escape = safe.escapes_kept && c == '%' && i + 2 < text.size() && IsHexDigit(text[i + 1]) &&
                  IsHexDigit(text[i + 2]);
    if (letter_or_digit || escape || (c != '\0' && safe.kept.find(c) != std::string_view::npos)) {
      out += c;
    } else if (c == ' ' && safe.blank_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
}

std::string UrlEscaped(std::string_view text, const UrlSafeSet& safe) {
  std::string out;
  out.reserve(text.size());
  AppendUrlEscaped(out, text, safe);
  return out;
}

}  // namespace platform
