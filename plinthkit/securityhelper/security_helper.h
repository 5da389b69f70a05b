// Security helper: the 64-bit xxHash (XXH64, seed 0) of a byte array or of a
// whole file, as the download helper uses it to recognise the short answer
// that the update server sends for a missing file.
//
// GetHashChecksumOfFile reads the whole file into memory, so it is meant for
// small files; it reports a missing or unreadable file as (0, the read error)
// and logs nothing. Stateless; any thread may call it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "plinthkit/error.h"

namespace plinthkit::securityhelper {

struct ChecksumResult {
  uint64_t checksum = 0;
  Error err;
};

// The digest of `bytes`; the error is always empty.
ChecksumResult GetHashChecksumOfByteArray(std::string_view bytes);

// The digest of the whole file at `path`, or (0, the read error).
ChecksumResult GetHashChecksumOfFile(const std::string& path);

}  // namespace plinthkit::securityhelper
