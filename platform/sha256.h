// SHA-256 digests, as the update step uses them to check a downloaded
// executable against the digest that the update server announces.
//
// Sha256 is a pure function; it may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest Sha256(const void* data, size_t size);
inline Sha256Digest Sha256(std::string_view bytes) { return Sha256(bytes.data(), bytes.size()); }

}  // namespace platform
