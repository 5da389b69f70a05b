/*
 * Tests ZipReader on archives written by the test support code: the listing of names and modes,
 * Reopen after the path is replaced, the declared-size bound, CRC failures and open errors. Each
 * test builds its archive in a temporary folder.
 */
#include "platform/zip_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "tests/test_support.h"
#include "tests/zip_bytes.h"

namespace platform {
namespace {

using testing_support::ScopedTempDir;
using testing_support::WriteZipOrDie;
using testing_support::ZipTestEntry;

// Reads to the end or to the first error, returning what came before it; *err is set only on
// error, so callers must pass an Error that is still empty.
std::string ReadAll(ZipEntryData& data, Error* err) {
  std::string out;
  char buffer[7];  // small pieces: the data is read across many calls
  for (;;) {
    auto [n, read_err] = data.Read(buffer, sizeof buffer);
    if (!read_err.ok()) {
      *err = read_err;
      return out;
    }
    if (n == 0) return out;
    out.append(buffer, n);
  }
}

TEST(ZipReaderTest, ListsEntriesInOrderWithRawNamesAndRecordedModes) {
  ScopedTempDir dir;
  // The two numbers after an entry's data are the recorded system and the external attributes, as
  // the expectations show: 10 and 14 are other systems, read as MS-DOS attributes, and 19 carries
  // a Unix mode in the high 16 bits.
  struct Case {
    ZipTestEntry entry;
    bool is_folder;
    unsigned permissions;
  } cases[] = {
      {testing_support::UnixFolder("ZEL\\lf\\", 0777), true, 0777},
      {testing_support::UnixFile("ZEL\\lf\\index.html", "<html>", 0666), false, 0666},
      {testing_support::UnixFile("tool", "#!", 0755), false, 0755},
      // setuid and sticky bits are not permission bits
      {testing_support::UnixFile("odd", "", 04755), false, 0755},
      {testing_support::UnixFolder("sticky/", 01777), true, 0777},
      {ZipTestEntry{"mac", "m", 19, (0100000u | 0640) << 16}, false, 0640},
      // made on MS-DOS or Windows: attributes in the low byte
      {ZipTestEntry{"dos.txt", "d", 0, 0x20}, false, 0666},
      {ZipTestEntry{"dos-ro.txt", "d", 0, 0x21}, false, 0444},
      {ZipTestEntry{"dosdir\\", "", 0, 0x10}, true, 0777},
      {ZipTestEntry{"dosdir-ro\\", "", 0, 0x11}, true, 0555},
      {ZipTestEntry{"ntfs-ro.txt", "n", 10, 0x01}, false, 0444},
      {ZipTestEntry{"vfat\\", "", 14, 0x10}, true, 0777},
      // a name ending in "/" is a folder whatever the mode says
      {ZipTestEntry{"slash/", "", 0, 0x20}, true, 0666},
      {testing_support::UnixFile("unixslash/", "", 0755), true, 0755},
  };
  std::vector<ZipTestEntry> entries;
  for (const Case& c : cases) entries.push_back(c.entry);
  std::string path = dir.path() + "/a.zip";
  WriteZipOrDie(path, entries);

  auto [reader, err] = ZipReader::Open(path);
  ASSERT_TRUE(err.ok()) << err.message();
  // Entries come back in the order written, each listed once.
  ASSERT_EQ(std::size(cases), reader->EntryCount());
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto [entry, entry_err] = reader->Entry(i);
    ASSERT_TRUE(entry_err.ok());
    EXPECT_EQ(cases[i].entry.name, entry.name);
    EXPECT_EQ(cases[i].is_folder, entry.is_folder) << entry.name;
    EXPECT_EQ(cases[i].permissions, entry.permissions) << entry.name;
    // No case overrides the declared size, so it equals the data length.
    EXPECT_EQ(cases[i].entry.data.size(), entry.size) << entry.name;
  }
}

// A reader opened again reads the file that was opened, also once another
// file has taken its path; the declared size bounds the data either way.
TEST(ZipReaderTest, ReopenReadsTheSameFileAndDataStopsAtItsDeclaredSize) {
  ScopedTempDir dir;
  // 100000 identical bytes deflate to very little, yet only 10 are declared: InflateWhole cannot
  // fit them into 10 bytes, so the entry streams and fails once an eleventh byte is unpacked.
  ZipTestEntry lie = testing_support::UnixFile("lie", std::string(100000, 'x'));
  lie.deflate = true;
  lie.declared_size = 10;
  std::string path = dir.path() + "/a.zip";
  WriteZipOrDie(path, {testing_support::UnixFile("first", "one"), lie});
  auto [reader, err] = ZipReader::Open(path);
  ASSERT_TRUE(err.ok()) << err.message();
  // The new archive is renamed over the path while the first reader still holds the old file open.
  WriteZipOrDie(path + ".new", {testing_support::UnixFile("other", "two")});
  std::filesystem::rename(path + ".new", path);

  auto [again, again_err] = reader->Reopen();
  ASSERT_TRUE(again_err.ok()) << again_err.message();
  // Two entries, "first" and "lie": the old archive, not the one now at the path, which holds only
  // "other".
  ASSERT_EQ(2u, again->EntryCount());
  EXPECT_EQ("first", again->Entry(0).entry.name);
  EXPECT_EQ(10u, again->Entry(1).entry.size);
  auto [data, data_err] = again->OpenData(1);
  ASSERT_TRUE(data_err.ok());
  Error read_err;
  std::string read = ReadAll(*data, &read_err);
  EXPECT_EQ("zip lie: the data is larger than its declared size of 10 bytes", read_err.message());
  // With 7-byte pieces the first read returns 7, and the second asks for 4 and fails, so 7 bytes
  // come out, within the declared 10.
  EXPECT_LE(read.size(), 10u);
}

TEST(ZipReaderTest, DataIsReadWholeAndADamagedCrcFailsAtTheEnd) {
  ScopedTempDir dir;
  std::string data(100000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  // Neither entry is marked for deflate, so both stream, and libzip catches the damaged CRC at the
  // end of the data.
  ZipTestEntry damaged = testing_support::UnixFile("bad", data);
  damaged.corrupt_crc = true;
  std::string path = dir.path() + "/a.zip";
  WriteZipOrDie(path, {testing_support::UnixFile("good", data), damaged});

  auto [reader, err] = ZipReader::Open(path);
  ASSERT_TRUE(err.ok()) << err.message();
  auto [good, good_err] = reader->OpenData(0);
  ASSERT_TRUE(good_err.ok());
  Error read_err;
  EXPECT_TRUE(ReadAll(*good, &read_err) == data);
  EXPECT_TRUE(read_err.ok()) << read_err.message();

  auto [bad, bad_err] = reader->OpenData(1);
  ASSERT_TRUE(bad_err.ok());
  // read_err is still empty after the good entry, so only this read can set it.
  ReadAll(*bad, &read_err);
  EXPECT_EQ("zip: checksum error", read_err.message());
}

// Deflated entries small enough to be inflated in one step and larger ones
// that stream give the same data, read in small pieces, and the same errors.
TEST(ZipReaderTest, DeflatedEntriesOfEverySizeReadBackWhole) {
  ScopedTempDir dir;
  std::vector<ZipTestEntry> entries;
  // (2 << 20) - 7 = 2097145 is within the one-step limit, like 1 and 5000; (2 << 20) + 7 = 2097159
  // is over it and streams.
  for (size_t size : {size_t{1}, size_t{5000}, size_t{(2 << 20) - 7}, size_t{(2 << 20) + 7}}) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>("abcdefgh"[(i * i) % 7] + i % 3);
    ZipTestEntry good = testing_support::UnixFile("good" + std::to_string(size), data);
    good.deflate = true;
    ZipTestEntry damaged = good;
    damaged.name = "damaged" + std::to_string(size);
    // A damaged CRC makes InflateWhole decline, so even a small entry streams and fails with the
    // streaming reader's message.
    damaged.corrupt_crc = true;
    ZipTestEntry short_one = good;
    short_one.name = "short" + std::to_string(size);
    // Declaring 10 bytes more than there are: the test expects the data whole and no error,
    // whether it is inflated in one step or streamed.
    short_one.declared_size = static_cast<int64_t>(size + 10);
    entries.insert(entries.end(), {good, damaged, short_one});
  }
  std::string path = dir.path() + "/a.zip";
  WriteZipOrDie(path, entries);
  auto [reader, err] = ZipReader::Open(path);
  ASSERT_TRUE(err.ok()) << err.message();
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].name);
    auto [data, data_err] = reader->OpenData(i);
    ASSERT_TRUE(data_err.ok());
    Error read_err;
    EXPECT_TRUE(ReadAll(*data, &read_err) == entries[i].data);
    EXPECT_EQ(entries[i].corrupt_crc ? "zip: checksum error" : "", read_err.message());
  }
}

TEST(ZipReaderTest, OpenFailures) {
  ScopedTempDir dir;
  // The missing file fails in OpenRegularFileForReading; the text file opens, but libzip rejects
  // it as not a zip.
  testing_support::WriteFileOrDie(dir.path() + "/text.zip", "this is not an archive at all");
  EXPECT_EQ("open " + dir.path() + "/missing.zip: No such file or directory",
            ZipReader::Open(dir.path() + "/missing.zip").err.message());
  EXPECT_EQ("zip: not a valid zip file", ZipReader::Open(dir.path() + "/text.zip").err.message());
}

}  // namespace
}  // namespace platform
