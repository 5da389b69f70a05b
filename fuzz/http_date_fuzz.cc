#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/http_date.h"

// Whatever the bytes, reading never fails but by its error, a date the strict
// reading takes is taken by the lenient one as the same instant, and every
// date taken is written back as an IMF-fixdate that reads as that instant.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto strict = platform::ReadHttpDate(text, platform::HttpDateForms::kImfFixdateOnly);
  auto lenient = platform::ReadHttpDate(text, platform::HttpDateForms::kAllThree);
  if (strict.err.ok() && (!lenient.err.ok() || lenient.when != strict.when)) __builtin_trap();
  if (lenient.err.ok()) {
    std::string written = platform::WriteHttpDate(lenient.when);
    auto again = platform::ReadHttpDate(written, platform::HttpDateForms::kImfFixdateOnly);
    if (!again.err.ok() || again.when != lenient.when) __builtin_trap();
    if (strict.err.ok() && written.substr(5) != text.substr(5)) __builtin_trap();
  }
  return 0;
}
