/*
 * Computes a file's XXH64 checksum by reading the file in fixed pieces into one heap buffer and
 * feeding each piece to a streaming hash. An open or read failure stops the reading early, but a
 * digest is still returned.
 */
#include "updater/utilities/checksum.h"

#include <memory>

#include "platform/file.h"
#include "platform/xxhash64.h"
#include "plinthkit/logginghelper/logging_helper.h"

namespace updater::utilities {

using plinthkit::logginghelper::LogDebug;
using plinthkit::logginghelper::LogError;

namespace {
// 256 KiB per read, so memory stays at one buffer whatever the size of the file.
constexpr size_t kReadSize = 1 << 18;
}  // namespace

uint64_t XXHashChecksum(const std::string& path) {
  LogDebug("XXHashChecksum() Started");
  platform::Xxh64Stream hash;
  auto [file, err] = platform::File::OpenForReading(path);
  if (!err.ok()) {
    LogError(err.message());
  } else {
    std::unique_ptr<char[]> buffer(new char[kReadSize]);
    for (;;) {
      auto [n, read_err] = file.Read(buffer.get(), kReadSize);
      if (!read_err.ok()) {
        LogError(read_err.message());
        break;
      }
      if (n == 0) break;
      hash.Update(buffer.get(), n);
    }
  }
  LogDebug("XXHashChecksum() Ended");
  return hash.Digest();
}

}  // namespace updater::utilities
