#include "platform/url_escape.h"

namespace platform {

void AppendUrlEscaped(std::string& out, std::string_view text, const UrlSafeSet& safe) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    bool letter_or_digit = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= '0' && byte <= '9');
    if (letter_or_digit || safe.kept.find(c) != std::string_view::npos) {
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
