/*
 * Checks the one-shot and streaming digests against each other, and against the empty-input value
 * on a stream that has had no Update at all.
 */
#include "platform/xxhash64.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

TEST(Xxh64Test, EmptyInputHasThePublishedDigest) {
  EXPECT_EQ(17241709254077376921ull, Xxh64("", 0));
  Xxh64Stream stream;
  EXPECT_EQ(17241709254077376921ull, stream.Digest());
}

TEST(Xxh64Test, StreamingInPiecesEqualsOneShot) {
  std::string data;
  for (int i = 0; i < 100000; ++i) data += static_cast<char>(i * 31 + 7);
  Xxh64Stream stream;
  // 4093 does not divide 100000, so the last piece is short: 100000 = 24 × 4093 + 1768.
  for (size_t at = 0; at < data.size(); at += 4093) {
    stream.Update(data.data() + at, std::min<size_t>(4093, data.size() - at));
  }
  EXPECT_EQ(Xxh64(data), stream.Digest());
  EXPECT_NE(Xxh64(data), Xxh64(data.substr(1)));
}

}  // namespace
}  // namespace platform
