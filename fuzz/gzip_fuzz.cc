// The gzip reader: the release's compressed executable comes from the update
// server.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "platform/gzip_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  platform::GzipReader reader(in);
  if (reader.ReadHeader().ok()) (void)reader.ReadAll(size_t{64} << 20);
  return 0;
}
