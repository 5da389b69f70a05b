/*
 * Tests GzipReader against streams made by the system gzip tool: whole streams and files,
 * concatenated members, damaged or truncated input, a missing file, and the cap on decompressed
 * size. Each case is read twice, once from an in-memory stream and once through OpenFile on a
 * temporary file, and both reads must agree. Every failing case must also return no bytes.
 * Sample() supplies deterministic input that is large enough to cross many buffer boundaries.
 */
#include "platform/gzip_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include "tests/test_support.h"

namespace platform {
namespace {

using testing_support::ScopedTempDir;
using testing_support::WriteFileOrDie;

// Compresses with the gzip tool, so the reader is checked against the real format.
std::string Gzip(const ScopedTempDir& dir, const std::string& data) {
  std::string path = dir.path() + "/plain";
  WriteFileOrDie(path, data);
  testing_support::RunOptions options;
  options.program = "/usr/bin/gzip";
  // -c writes the compressed bytes to standard output, where Run collects them. -n leaves out the
  // input's name and time stamp, so the output depends only on the data and the header is exactly
  // 10 bytes.
  options.args = {"-c", "-n", path};
  testing_support::RunResult run = testing_support::Run(options);
  // A failed run only records a test failure. The function still returns whatever reached standard
  // output.
  EXPECT_EQ(0, run.exit_status) << run.err;
  return run.out;
}

// Bytes that compress somewhat, long enough to span many read and write chunks.
std::string Sample(size_t size) {
  std::string data;
  data.reserve(size);
  // A fixed seed and a linear congruential step make every run produce the same bytes.
  uint32_t x = 12345;
  while (data.size() < size) {
    x = x * 1103515245 + 12345;
    // When the generator's upper bits are divisible by three, the byte comes from the generator's
    // top byte; otherwise it comes from the 11-byte text, chosen by position. The mix keeps some
    // repetition, so the data compresses, but not so much that it collapses into a few tiny
    // blocks.
    data += (x >> 16) % 3 == 0 ? static_cast<char>(x >> 24) : "ZEL Server "[data.size() % 11];
  }
  return data;
}

// Calls ReadHeader before ReadAll and hands the header's result back separately, so a test can
// tell where a failure was reported.
GzipReader::BytesResult ReadStream(const std::string& compressed, Error* header_err) {
  std::istringstream in(compressed);
  GzipReader reader(in);
  *header_err = reader.ReadHeader();
  return reader.ReadAll();
}

TEST(GzipReaderTest, DecompressesWholeStreamsAndFiles) {
  ScopedTempDir dir;
  std::string big = Sample(1500000);
  // The 1.5 MB sample crosses many read and write chunks. The "two members" case is two complete
  // gzip streams joined together, and its output must be the two texts joined.
  struct {
    const char* name;
    std::string compressed;
    std::string plain;
  } cases[] = {
      {"large", Gzip(dir, big), big},
      {"empty member", Gzip(dir, ""), ""},
      {"two members", Gzip(dir, "first part, ") + Gzip(dir, "second part"),
       "first part, second part"},
  };
  // Each case is read once from memory and once from a file written from the same compressed
  // bytes.
  for (const auto& c : cases) {
    Error header_err;
    GzipReader::BytesResult got = ReadStream(c.compressed, &header_err);
    EXPECT_TRUE(header_err.ok()) << c.name << ": " << header_err.message();
    EXPECT_TRUE(got.err.ok()) << c.name << ": " << got.err.message();
    EXPECT_EQ(c.plain.size(), got.bytes.size()) << c.name;
    EXPECT_TRUE(c.plain == got.bytes) << c.name;

    // Every case reuses the same file name, so each write replaces the previous case's file.
    std::string path = dir.path() + "/file.gz";
    WriteFileOrDie(path, c.compressed);
    auto [reader, open_err] = GzipReader::OpenFile(path);
    ASSERT_TRUE(open_err.ok()) << open_err.message();
    // ReadAll reads the header itself when the caller has not.
    GzipReader::BytesResult from_file = reader->ReadAll();
    EXPECT_TRUE(from_file.err.ok()) << c.name << ": " << from_file.err.message();
    EXPECT_TRUE(c.plain == from_file.bytes) << c.name;
  }
}

TEST(GzipReaderTest, DamagedInputGivesAnErrorThatSaysWhat) {
  ScopedTempDir dir;
  // A 200000-byte sample compresses to well over 1000 bytes, which keeps the truncation points at
  // the half and at four bytes from the end inside the compressed data.
  const std::string good = Gzip(dir, Sample(200000));
  ASSERT_GT(good.size(), 1000u);
  // Returns a changed copy of `good`, so that no case affects another.
  auto with = [&](std::function<void(std::string&)> change) {
    std::string s = good;
    change(s);
    return s;
  };
  // A gzip member ends with an 8-byte trailer: the CRC-32 of the data, then its length modulo
  // 2^32, both little-endian. Byte 10 is the first byte of deflate data because the -n header is
  // 10 bytes long. Setting its bits 1 and 2 selects block type 3, which is reserved. Any bytes
  // after a member are read as the header of another member, so trailing text fails as an invalid
  // header.
  struct {
    const char* name;
    std::string input;
    const char* header_err;  // "" for a header that reads
    const char* all_err;
  } cases[] = {
      {"empty file", "", "gzip: unexpected end of data in the header",
       "gzip: unexpected end of data in the header"},
      {"an HTML page", "<html><body>Not Found</body></html>\n", "gzip: invalid header",
       "gzip: invalid header"},
      {"cut inside the header", good.substr(0, 5), "gzip: unexpected end of data in the header",
       "gzip: unexpected end of data in the header"},
      {"cut inside the data", good.substr(0, good.size() / 2), "", "gzip: unexpected end of data"},
      {"trailer's length missing", good.substr(0, good.size() - 4), "",
       "gzip: unexpected end of data"},
      {"CRC-32 differs", with([](std::string& s) { s[s.size() - 8] ^= 0x01; }), "",
       "gzip: invalid checksum"},
      {"length differs", with([](std::string& s) { s[s.size() - 1] ^= 0x01; }), "",
       "gzip: invalid checksum"},
      {"invalid block type", with([](std::string& s) { s[10] |= 0x06; }), "",
       "gzip: corrupt data: invalid block type"},
      {"text after the member", good + "trailing text", "", "gzip: invalid header"},
  };
  for (const auto& c : cases) {
    Error header_err;
    GzipReader::BytesResult got = ReadStream(c.input, &header_err);
    // When the header itself fails, ReadAll repeats the header's error rather than reporting a
    // different one.
    EXPECT_EQ(c.header_err, header_err.message()) << c.name;
    EXPECT_EQ(c.all_err, got.err.message()) << c.name;
    // Every damaged input must come back with no bytes at all, not with the part decoded before
    // the damage.
    EXPECT_TRUE(got.bytes.empty()) << c.name;
  }
}

TEST(GzipReaderTest, MissingFileGivesTheOpenError) {
  ScopedTempDir dir;
  std::string path = dir.path() + "/windows-amd64.gz";
  auto [reader, err] = GzipReader::OpenFile(path);
  EXPECT_EQ(nullptr, reader);
  // The error names the operation and the path, followed by the system's text for the missing
  // file.
  EXPECT_EQ("open " + path + ": No such file or directory", err.message());
}

TEST(GzipReaderTest, DataPastTheLargestIsRefusedAndDamageStillShows) {
  ScopedTempDir dir;
  const std::string big = Sample(700000);
  const std::string two = Gzip(dir, "first part, ") + Gzip(dir, "second part");  // 23 bytes
  const std::string good = Gzip(dir, big);
  std::string bad_crc = good;
  bad_crc[bad_crc.size() - 8] ^= 1;
  // "first part, " is 12 bytes and "second part" is 11, so the two members hold 23 bytes together.
  // The cap applies to their sum: 22 is refused and 23 is accepted. A cap equal to the data's size
  // is accepted. A damaged trailer must still be reported even though the size stays within the
  // cap.
  const struct {
    const char* name;
    std::string compressed;
    size_t largest;
    std::string err;  // "": the data comes back whole
  } cases[] = {
      {"exactly the largest", good, big.size(), ""},
      {"one byte past it", good, big.size() - 1, "gzip: the data is larger than 699999 bytes"},
      {"members counted together", two, 22, "gzip: the data is larger than 22 bytes"},
      {"members within it", two, 23, ""},
      {"a damaged trailer within it", bad_crc, big.size(), "gzip: invalid checksum"},
      {"empty data", Gzip(dir, ""), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Works out the expected plain text by which compressed input the case uses. Empty data and
    // any refused case expect an empty result.
    const std::string plain = c.compressed == two ? "first part, second part"
                              : c.compressed == good || c.compressed == bad_crc ? big
                                                                                : "";
    const std::string path = dir.path() + "/windows-amd64.gz";
    WriteFileOrDie(path, c.compressed);
    auto [reader, open_err] = GzipReader::OpenFile(path);
    ASSERT_TRUE(open_err.ok()) << open_err.message();
    // The file reader reads its header first, while the stream reader goes straight to ReadAll, so
    // the cap is checked along both paths.
    ASSERT_TRUE(reader->ReadHeader().ok());
    GzipReader::BytesResult from_file = reader->ReadAll(c.largest);
    std::istringstream in(c.compressed);
    GzipReader stream_reader(in);
    GzipReader::BytesResult from_stream = stream_reader.ReadAll(c.largest);
    // Both readers must give the same error, and the full data only when there is no error.
    for (const GzipReader::BytesResult* got : {&from_file, &from_stream}) {
      EXPECT_EQ(got->err.message(), c.err);
      EXPECT_TRUE(got->bytes == (c.err.empty() ? plain : "")) << got->bytes.size();
    }
  }
}

}  // namespace
}  // namespace platform
