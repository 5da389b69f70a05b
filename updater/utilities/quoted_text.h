// A text as a double-quoted literal with backslash escapes, the form in which
// error texts are embedded in other error texts:
//
//   say "hi"\n   ->   "say \"hi\"\\n"   (with a real line feed: "say \"hi\"\n")
//
// \" \\ \a \b \f \n \r \t \v have their short escapes; other control bytes and
// bytes that are not valid UTF-8 become \xNN; the C1 controls and the line and
// paragraph separators become \uNNNN; every other character stays as it is.
#pragma once

#include <string>
#include <string_view>

namespace updater::utilities {

std::string QuotedText(std::string_view text);

}  // namespace updater::utilities
