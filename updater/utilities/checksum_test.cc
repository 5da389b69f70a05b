/*
 * Checks XXHashChecksum against the one-shot platform::Xxh64 of the same bytes, and checks that
 * open and read failures are logged and give the digest of the bytes read so far.
 */
#include "updater/utilities/checksum.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/xxhash64.h"
#include "tests/log_lines.h"
#include "tests/test_support.h"

namespace updater::utilities {
namespace {

using testing_support::LoggedValues;
using testing_support::ScopedTempDir;

constexpr char kLog[] = "logs/updater.log";

TEST(XXHashChecksumTest, EqualsTheDigestOfTheWholeContent) {
  ScopedTempDir dir;
  dir.Enter();
  // Sizes around the hash's 32-byte stripes and the reader's 256 KiB pieces.
  for (size_t size : {0ul, 1ul, 31ul, 32ul, 33ul, 262143ul, 262144ul, 262145ul, 3000017ul}) {
    std::string data(size, '\0');
    // The pattern varies with the position, so a piece that was hashed twice, skipped or taken out
    // of order changes the digest.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 9));
    testing_support::WriteFileOrDie("file", data);
    EXPECT_EQ(platform::Xxh64(data), XXHashChecksum("file")) << size;
  }
}

TEST(XXHashChecksumTest, AReadFailureIsLoggedAndWhatWasReadIsHashed) {
  ScopedTempDir dir;
  dir.Enter();
  testing_support::LogToFile(kLog);
  std::filesystem::create_directory("folder");
  // A file that cannot be opened hashes no bytes and gives the value of empty input.
  EXPECT_EQ(17241709254077376921ull, XXHashChecksum("missing"));
  // A folder opens for reading, but its first read fails, so no bytes are hashed and the value
  // equals the missing file's.
  EXPECT_EQ(17241709254077376921ull, XXHashChecksum("folder"));  // opens, then fails to read
  EXPECT_EQ((std::vector<std::string>{"open missing: No such file or directory",
                                      "read folder: Is a directory"}),
            LoggedValues(kLog, "ERROR"));
  EXPECT_EQ((std::vector<std::string>{"XXHashChecksum() Started", "XXHashChecksum() Ended",
                                      "XXHashChecksum() Started", "XXHashChecksum() Ended"}),
            LoggedValues(kLog, "DEBUG"));
  // The manifest's decimal text compares exactly: no sign, no leading zeros.
  EXPECT_EQ("17241709254077376921", std::to_string(XXHashChecksum("missing")));
}

}  // namespace
}  // namespace updater::utilities
