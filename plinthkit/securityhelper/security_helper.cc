/*
 * Computes XXH64 digests, of a byte range through a streaming state that is fed once, or of a file
 * that is read whole with filehelper::ReadFile and then hashed. A failed read returns checksum 0
 * together with the read's own error.
 */
#include "plinthkit/securityhelper/security_helper.h"

#include "platform/xxhash64.h"
#include "plinthkit/filehelper/file_helper.h"

namespace plinthkit::securityhelper {

ChecksumResult GetHashChecksumOfByteArray(std::string_view bytes) {
  platform::Xxh64Stream state;
  state.Update(bytes.data(), bytes.size());
  return {state.Digest(), Error()};
}

ChecksumResult GetHashChecksumOfFile(const std::string& path) {
  auto [bytes, err] = filehelper::ReadFile(path);
  if (!err.ok()) return {0, std::move(err)};
  return GetHashChecksumOfByteArray(bytes);
}

}  // namespace plinthkit::securityhelper
