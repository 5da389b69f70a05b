// The checksum of a whole file, as the artifact manifest's "hashChecksum"
// records it (in decimal).
#pragma once

#include <cstdint>
#include <string>

namespace updater::utilities {

// XXH64 (seed 0) of the file's bytes, hashed while reading, so memory does
// not grow with the file. Never fails: a read failure is logged at error
// level and the value covers the bytes read before it, so a file that cannot
// be opened has the checksum of empty input, 17241709254077376921.
// Safe to call from any thread.
uint64_t XXHashChecksum(const std::string& path);

}  // namespace updater::utilities
