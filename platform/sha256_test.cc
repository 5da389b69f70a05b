/*
 * Checks Sha256 against known digests, printed as lowercase hex, for the empty string, short
 * strings and a million-byte input, and checks that bytes after an embedded NUL are hashed.
 */
#include "platform/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

// Two characters per byte, high nibble first, so a digest becomes 64 characters.
std::string Hex(const Sha256Digest& digest) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

TEST(Sha256Test, PublishedDigests) {
  struct {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // Only the first 20 characters are printed, keeping the million-byte input out of failure
    // output.
    EXPECT_EQ(c.digest, Hex(Sha256(c.input))) << c.input.substr(0, 20);
  }
}

TEST(Sha256Test, BytesAfterANulCount) {
  // The length argument keeps the NUL and the "b"; built from the literal alone the string would
  // end at the NUL.
  std::string with_nul("a\0b", 3);
  EXPECT_NE(Sha256("a"), Sha256(with_nul));
}

}  // namespace
}  // namespace platform
