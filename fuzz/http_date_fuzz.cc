#include <cstddef>
#include <cstdint>
#include <string>

#include "plinthkit/downloadhelper/http_date.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)plinthkit::downloadhelper::ParseHttpDate(text);
  return 0;
}
