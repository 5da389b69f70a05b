#include "platform/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace platform {

Sha256Digest Sha256(const void* data, size_t size) {
  Sha256Digest digest{};
  unsigned int length = 0;
  // EVP_Digest fails only when the library cannot allocate its context; a
  // digest that silently came out wrong would let a corrupt executable pass,
  // so that is treated as fatal.
  if (EVP_Digest(data, size, digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    std::abort();
  }
  return digest;
}

}  // namespace platform
