/*
 * Builds zip archives in memory for the tests. ZipBytes writes each entry's local header and data,
 * collects a matching central directory record with the entry's offset, and appends the directory
 * and its end record. An entry's payload is stored data, data deflated here, or a raw deflate
 * stream prepared beforehand, as DeflatedZeros does. Sizes, CRCs and attributes can be overridden
 * so that tests can build archives that lie about themselves.
 */
#include "tests/zip_bytes.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

#include "tests/test_support.h"

namespace testing_support {
namespace {

// Writes v in little-endian byte order, as zip headers require; Put32 is two such halves, low half
// first.
void Put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

constexpr uint32_t kVersionNeeded = 20;
// DOS time packs hour << 11, minute << 5 and seconds / 2.
constexpr uint32_t kDosTime = (12 << 11) | (30 << 5);               // 12:30:00
// DOS date packs (year - 1980) << 9, month << 5 and day.
constexpr uint32_t kDosDate = ((2024 - 1980) << 9) | (1 << 5) | 2;  // 2024-01-02

constexpr uint32_t kStored = 0;
constexpr uint32_t kDeflated = 8;

// Raw deflate (no zlib header) of `data`; with `flush` Z_SYNC_FLUSH the
// stream is left open and byte-aligned, so that such pieces can be joined.
std::string RawDeflate(const std::string& data, int flush) {
  z_stream z{};
  // A windowBits of -15 selects raw deflate with a 32 KiB window.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // The extra 64 bytes leave room past deflateBound for the flush, so one deflate call takes all
  // the input.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, flush);
  // total_out is read before deflateEnd releases the stream.
  out.resize(z.total_out);
  deflateEnd(&z);
  // Z_FINISH must end the stream; a sync flush leaves it open and returns Z_OK.
  if (rc != (flush == Z_FINISH ? Z_STREAM_END : Z_OK)) throw std::runtime_error("deflate");
  return out;
}

}  // namespace

ZipTestEntry DeflatedZeros(const std::string& name, uint64_t count) {
  constexpr uint64_t kPiece = 1 << 20;
  const std::string zeros(kPiece, '\0');
  // Each full 1 MiB piece compresses to the same bytes, so the piece and its CRC are computed once
  // and reused.
  const std::string piece = RawDeflate(zeros, Z_SYNC_FLUSH);
  const uLong piece_crc = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), kPiece);
  ZipTestEntry entry = UnixFile(name, "");
  uLong crc = crc32(0, nullptr, 0);
  for (uint64_t done = 0; done < count; done += kPiece) {
    // Only the final piece can be short: a count of 2.5 MiB gives two full pieces and one of 512
    // KiB.
    uint64_t n = std::min(kPiece, count - done);
    entry.deflated += n == kPiece ? piece : RawDeflate(zeros.substr(0, n), Z_SYNC_FLUSH);
    uLong n_crc = n == kPiece ? piece_crc : crc32(0, reinterpret_cast<const Bytef*>(zeros.data()),
                                                  static_cast<uInt>(n));
    // crc32_combine appends a piece's CRC to the running CRC without rereading any bytes.
    crc = crc32_combine(crc, n_crc, static_cast<z_off_t>(n));
  }
  // The final block is always present, so deflated is never empty and ZipBytes treats the entry as
  // already deflated. A count of 0 gives only this block and the CRC of no data.
  entry.deflated += std::string("\x03\x00", 2);  // a last, empty block
  // deflated_size is the uncompressed size that ZipBytes writes for a prepared stream.
  entry.deflated_size = count;
  entry.deflated_crc = static_cast<uint32_t>(crc);
  return entry;
}

uint32_t Crc32(const std::string& data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    // The CRC is computed bit by bit, least significant bit first. 0u - (crc & 1u) is all ones
    // when the low bit is set, so the polynomial is XORed in only then.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

ZipTestEntry UnixFolder(const std::string& name, uint32_t mode) {
  // The mode, with the directory file-type bits, goes into the upper 16 bits of the external
  // attributes.
  return {name, "", 3, (0040000u | mode) << 16, false};
}

ZipTestEntry UnixFile(const std::string& name, const std::string& data, uint32_t mode) {
  // The same, with the regular-file type bits.
  return {name, data, 3, (0100000u | mode) << 16, false};
}

std::string ZipBytes(const std::vector<ZipTestEntry>& entries) {
  std::string out;
  std::string central;
  for (const ZipTestEntry& e : entries) {
    const bool ready = !e.deflated.empty();
    const std::string payload =
        ready ? e.deflated : e.deflate ? RawDeflate(e.data, Z_FINISH) : e.data;
    const uint32_t method = ready || e.deflate ? kDeflated : kStored;
    uint32_t crc = ready ? e.deflated_crc : Crc32(e.data);
    // XOR with a nonzero mask always changes the value, so the stored CRC never matches the data.
    if (e.corrupt_crc) crc ^= 0x5A5A5A5Au;
    uint32_t offset = static_cast<uint32_t>(out.size());
    uint32_t packed = static_cast<uint32_t>(payload.size());
    // A non-negative declared_size overrides the real uncompressed size. Every size and offset is
    // cut to 32 bits, as no zip64 records are written.
    uint32_t size = static_cast<uint32_t>(e.declared_size >= 0 ? static_cast<uint64_t>(e.declared_size)
                                          : ready                ? e.deflated_size
                                                                 : e.data.size());
    uint32_t name_size = static_cast<uint32_t>(e.name.size());

    Put32(out, 0x04034b50);
    Put16(out, kVersionNeeded);
    Put16(out, 0);  // flags
    Put16(out, method);
    Put16(out, kDosTime);
    Put16(out, kDosDate);
    Put32(out, crc);
    Put32(out, packed);
    Put32(out, size);
    Put16(out, name_size);
    Put16(out, 0);  // extra field
    out += e.name;
    out += payload;

    Put32(central, 0x02014b50);
    // made_by_system goes in the high byte of the version-made-by field, next to the version in
    // its low byte.
    Put16(central, (static_cast<uint32_t>(e.made_by_system) << 8) | kVersionNeeded);
    Put16(central, kVersionNeeded);
    Put16(central, 0);
    Put16(central, method);
    Put16(central, kDosTime);
    Put16(central, kDosDate);
    Put32(central, crc);
    Put32(central, packed);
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
  // The entry count is written twice, once for this disk and once for the whole archive, both cut
  // to 16 bits.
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
