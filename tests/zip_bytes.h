// A small zip writer for tests: stored or deflated entries whose "made by"
// system, external attributes, CRC-32 and declared size the test chooses, so
// that archives made on Unix or on MS-DOS, names with "\" separators, hostile
// names, damaged data and sizes that lie can be built byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

struct ZipTestEntry {
  std::string name;
  std::string data;
  uint8_t made_by_system = 3;  // 3: Unix, 0: MS-DOS, 10: NTFS, 14: VFAT
  uint32_t external_attributes = 0;
  bool corrupt_crc = false;  // records a CRC-32 that the data does not have
  bool deflate = false;      // the data stored deflated instead of as it is
  int64_t declared_size = -1;  // the uncompressed size recorded, when not the data's
  // Set by DeflatedZeros(): data already deflated, with its size and CRC-32.
  std::string deflated = {};
  uint64_t deflated_size = 0;
  uint32_t deflated_crc = 0;
};

// Entries made on Unix with the given mode bits.
ZipTestEntry UnixFolder(const std::string& name, uint32_t mode = 0777);
ZipTestEntry UnixFile(const std::string& name, const std::string& data, uint32_t mode = 0666);

// A deflated file entry of `count` zero bytes (below 4 GiB), made without
// holding them: a small archive entry that unpacks to a huge file.
ZipTestEntry DeflatedZeros(const std::string& name, uint64_t count);

// The bytes of a zip archive holding `entries` in this order.
std::string ZipBytes(const std::vector<ZipTestEntry>& entries);

// Writes ZipBytes(entries) to `path`.
void WriteZipOrDie(const std::string& path, const std::vector<ZipTestEntry>& entries);

uint32_t Crc32(const std::string& data);

}  // namespace testing_support
