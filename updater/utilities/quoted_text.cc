/*
 * Quotes text through platform::QuotedUtf8 with an escape form set up to give the output the
 * header describes.
 */
#include "updater/utilities/quoted_text.h"

#include "platform/unicode.h"

namespace updater::utilities {

std::string QuotedText(std::string_view text) {
  static constexpr std::pair<char32_t, char32_t> kLineBreakers[] = {{0x80, 0x9F}, {0x2028, 0x2029}};
  static constexpr platform::EscapeForm kQuotedForm = {
      .short_escapes = "\"\"\\\\\aa\bb\ff\nn\rr\tt\vv",
      .escaped_bytes = "\x7f",
      .byte_form = "\\x%02x",
      .escaped_code_points = kLineBreakers,
      .bad_byte_as_replacement = false,
  };
  return platform::QuotedUtf8(text, kQuotedForm);
}

}  // namespace updater::utilities
