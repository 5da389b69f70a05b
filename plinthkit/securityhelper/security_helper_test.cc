/*
 * Checks the digests of the empty input and of "abc" against fixed values, first from bytes and
 * then from files written into a temporary folder. It also checks that a missing file gives
 * checksum 0 and the open error's message.
 */
#include "plinthkit/securityhelper/security_helper.h"

#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace plinthkit::securityhelper {
namespace {

using testing_support::ScopedTempDir;
using testing_support::WriteFileOrDie;

constexpr uint64_t kEmptyDigest = 17241709254077376921ull;
constexpr uint64_t kAbcDigest = 0x44bc2cf5ad770999ull;  // xxhsum -H1 of "abc"

TEST(ChecksumTest, ByteArrayHasThePublishedDigest) {
  auto empty = GetHashChecksumOfByteArray("");
  EXPECT_EQ(kEmptyDigest, empty.checksum);
  EXPECT_TRUE(empty.err.ok());
  auto abc = GetHashChecksumOfByteArray("abc");
  EXPECT_EQ(kAbcDigest, abc.checksum);
  EXPECT_TRUE(abc.err.ok());
}

TEST(ChecksumTest, FileDigestOrReadError) {
  ScopedTempDir dir;
  dir.Enter();
  WriteFileOrDie("empty", "");
  WriteFileOrDie("abc", "abc");

  // An empty file must hash like empty bytes, so reading the file adds nothing to the input.
  EXPECT_EQ(kEmptyDigest, GetHashChecksumOfFile("empty").checksum);
  auto abc = GetHashChecksumOfFile("abc");
  EXPECT_EQ(kAbcDigest, abc.checksum);
  EXPECT_TRUE(abc.err.ok());

  // The error comes straight from the file read, with the operation and the path in its message.
  auto [checksum, err] = GetHashChecksumOfFile("missing");
  EXPECT_EQ(0u, checksum);
  EXPECT_EQ("open missing: No such file or directory", err.message());
}

}  // namespace
}  // namespace plinthkit::securityhelper
