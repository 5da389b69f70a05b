#include "tests/zip_bytes.h"

#include "tests/test_support.h"

namespace testing_support {
namespace {

void Put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

constexpr uint32_t kVersionNeeded = 20;
constexpr uint32_t kDosTime = (12 << 11) | (30 << 5);               // 12:30:00
constexpr uint32_t kDosDate = ((2024 - 1980) << 9) | (1 << 5) | 2;  // 2024-01-02

}  // namespace

uint32_t Crc32(const std::string& data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

ZipTestEntry UnixFolder(const std::string& name, uint32_t mode) {
  return {name, "", 3, (0040000u | mode) << 16, false};
}

ZipTestEntry UnixFile(const std::string& name, const std::string& data, uint32_t mode) {
  return {name, data, 3, (0100000u | mode) << 16, false};
}

std::string ZipBytes(const std::vector<ZipTestEntry>& entries) {
  std::string out;
  std::string central;
  for (const ZipTestEntry& e : entries) {
    uint32_t crc = Crc32(e.data);
    if (e.corrupt_crc) crc ^= 0x5A5A5A5Au;
    uint32_t offset = static_cast<uint32_t>(out.size());
    uint32_t size = static_cast<uint32_t>(e.data.size());
    uint32_t name_size = static_cast<uint32_t>(e.name.size());

    Put32(out, 0x04034b50);
    Put16(out, kVersionNeeded);
    Put16(out, 0);  // flags
    Put16(out, 0);  // stored
    Put16(out, kDosTime);
    Put16(out, kDosDate);
    Put32(out, crc);
    Put32(out, size);
    Put32(out, size);
    Put16(out, name_size);
    Put16(out, 0);  // extra field
    out += e.name;
    out += e.data;

    Put32(central, 0x02014b50);
    Put16(central, (static_cast<uint32_t>(e.made_by_system) << 8) | kVersionNeeded);
    Put16(central, kVersionNeeded);
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, kDosTime);
    Put16(central, kDosDate);
    Put32(central, crc);
    Put32(central, size);
    Put32(central, size);
    Put16(central, name_size);
    Put16(central, 0);  // extra field
    Put16(central, 0);  // comment
    Put16(central, 0);  // disk
    Put16(central, 0);  // internal attributes
    Put32(central, e.external_attributes);
    Put32(central, offset);
    central += e.name;
  }
  uint32_t central_offset = static_cast<uint32_t>(out.size());
  out += central;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put32(out, static_cast<uint32_t>(central.size()));
  Put32(out, central_offset);
  Put16(out, 0);
  return out;
}

void WriteZipOrDie(const std::string& path, const std::vector<ZipTestEntry>& entries) {
  WriteFileOrDie(path, ZipBytes(entries));
}

}  // namespace testing_support
