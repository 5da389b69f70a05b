/*
 * Reads zip archives through libzip, from a descriptor opened here so that only a regular file is
 * read. ZipReader::State holds the libzip archive, a duplicate descriptor for Reopen, and a
 * libdeflate decompressor made on first use and kept for later entries. OpenData returns a
 * ZipEntryData whose State holds either a buffer filled in one step by InflateWhole or a libzip
 * stream. Read serves from whichever is set and bounds the data by the declared size. Entry data
 * reads through its reader's archive, so it must be destroyed first.
 */
#include "platform/zip_reader.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/descriptor.h"
#include "platform/regular_file_posix.h"

namespace platform {
namespace {

// The file-type field of a Unix mode and the folder type within it, as recorded in the high 16
// bits of the external attributes.
constexpr unsigned kUnixTypeMask = 0170000;
constexpr unsigned kUnixFolder = 0040000;
constexpr unsigned kDosReadOnly = 0x01;
constexpr unsigned kDosFolder = 0x10;
constexpr zip_uint8_t kMacOsSystem = 19;  // "OS X (Darwin)": Unix modes
// Deflated entries up to this size, packed and unpacked, are inflated in one
// step (libdeflate, two to three times zlib's speed); larger ones stream.
constexpr zip_uint64_t kWholeEntryBytes = 2 << 20;

std::string ZipErrorText(zip_error_t* error) { return zip_error_strerror(error); }

}  // namespace

// zip_discard closes the archive and the descriptor libzip took, writing nothing back.
struct ZipReader::State {
  zip_t* archive = nullptr;
  std::string path;
  Descriptor own_fd;  // the archive file, kept to open it again
  libdeflate_decompressor* inflater = nullptr;
  ~State() {
    if (archive != nullptr) zip_discard(archive);
    if (inflater != nullptr) libdeflate_free_decompressor(inflater);
  }
};

// `read` counts the bytes handed out, or unpacked when streaming, and never decreases; `declared`
// is the bound; `file` stays null when `whole` is set.
struct ZipEntryData::State {
  zip_file_t* file = nullptr;
  std::string name;
  uint64_t declared = 0;
  uint64_t read = 0;
  std::unique_ptr<char[]> whole;  // the data inflated in one step, or null
  ~State() {
    if (file != nullptr) zip_fclose(file);
  }
};

ZipEntryData::ZipEntryData(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipEntryData::~ZipEntryData() = default;

// The one-step buffer is copied from offset `read`; once read reaches declared, n is 0, which
// marks the end of the data.
ZipEntryData::ReadResult ZipEntryData::Read(void* buffer, size_t size) {
  if (state_->whole) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(size, state_->declared - state_->read));
    if (n > 0) std::memcpy(buffer, state_->whole.get() + state_->read, n);
    state_->read += n;
    return {n, Error()};
  }
  // One byte past the declared size is enough to see a lie: asking for no
  // more keeps an entry that claims little from unpacking a great deal.
  uint64_t left = state_->declared - state_->read;
  // Example: declared 10, read 7, a 7-byte buffer: left is 3, so 4 bytes are asked for; if all 4
  // arrive, read becomes 11 and the call fails.
  if (left < size) size = static_cast<size_t>(left + 1);
  zip_int64_t n = zip_fread(state_->file, buffer, size);
  if (n >= 0) {
    state_->read += static_cast<uint64_t>(n);
    // The failing read hands out nothing, so no byte past the declared size ever reaches the
    // caller.
    if (state_->read > state_->declared) {
      return {0, Error("zip " + state_->name + ": the data is larger than its declared size of " +
                       std::to_string(state_->declared) + " bytes")};
    }
    return {static_cast<size_t>(n), Error()};
  }
  // A negative count is a libzip error; a CRC mismatch, which libzip reports at the end of the
  // stream, gets a fixed message without the entry name.
  zip_error_t* error = zip_file_get_error(state_->file);
  if (zip_error_code_zip(error) == ZIP_ER_CRC) return {0, Error("zip: checksum error")};
  return {0, Error("zip read " + state_->name + ": " + ZipErrorText(error))};
}

ZipReader::ZipReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipReader::~ZipReader() = default;

ZipOpenResult ZipReader::Open(const std::string& path) {
  // Opened here, not by libzip, so that only a regular file is read.
  Error open_err;
  int fd = OpenRegularFileForReading(path, &open_err);
  if (fd < 0) return {nullptr, open_err};
  return FromDescriptor(fd, path);
}

ZipOpenResult ZipReader::Reopen() const {
  // A new open of the file behind the kept descriptor: the same file, with
  // a read position of its own.
  Error open_err;
  // On Linux, opening /proc/self/fd/N opens the file that descriptor refers to, even once another
  // file has taken its path, with a new offset.
  int fd =
      OpenRegularFileForReading("/proc/self/fd/" + std::to_string(state_->own_fd.get()), &open_err);
  // The message names the archive's path, not the /proc path that was opened.
  if (fd < 0) return {nullptr, Error("open " + state_->path + ": " + open_err.message())};
  return FromDescriptor(fd, state_->path);
}

ZipOpenResult ZipReader::FromDescriptor(int fd, const std::string& path) {
  Descriptor read_fd(fd);
  // A close-on-exec duplicate kept in State for Reopen, because libzip owns read_fd once
  // zip_fdopen succeeds.
  Descriptor own_fd(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!own_fd.valid()) return {nullptr, OsError("open", path, errno)};
  int code = 0;
  zip_t* archive = zip_fdopen(read_fd.get(), 0, &code);
  if (archive == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    Error err;
    // Errors are mapped in this order: a missing file as ENOENT, then any system error as its
    // errno, then a file that is not a zip, then libzip's own text.
    if (code == ZIP_ER_NOENT) {
      err = OsError("open", path, ENOENT);
    } else if (zip_error_system_type(&error) == ZIP_ET_SYS && zip_error_code_system(&error) != 0) {
      err = OsError("open", path, zip_error_code_system(&error));
    } else if (code == ZIP_ER_NOZIP) {
      err = Error("zip: not a valid zip file");
    } else {
      err = Error("open " + path + ": " + ZipErrorText(&error));
    }
    zip_error_fini(&error);
    return {nullptr, err};
  }
  read_fd.Release();  // the archive's now: zip_discard closes it
  auto state = std::make_unique<State>();
  state->archive = archive;
  state->path = path;
  state->own_fd = std::move(own_fd);
  return {std::unique_ptr<ZipReader>(new ZipReader(std::move(state))), Error()};
}

size_t ZipReader::EntryCount() const {
  zip_int64_t n = zip_get_num_entries(state_->archive, 0);
  return n < 0 ? 0 : static_cast<size_t>(n);
}

ZipEntryResult ZipReader::Entry(size_t index) const {
  ZipEntryResult result;
  zip_uint64_t at = index;
  // ZIP_FL_ENC_RAW gives the name bytes as stored, with no character-set conversion.
  const char* name = zip_get_name(state_->archive, at, ZIP_FL_ENC_RAW);
  if (name == nullptr) {
    result.err = Error("zip " + state_->path + ": " + zip_strerror(state_->archive));
    return result;
  }
  result.entry.name = name;
  zip_uint8_t opsys = ZIP_OPSYS_DOS;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(state_->archive, at, 0, &opsys, &attributes) != 0) {
    result.err = Error("zip " + state_->path + ": " + zip_strerror(state_->archive));
    return result;
  }
  if (opsys == ZIP_OPSYS_UNIX || opsys == kMacOsSystem) {
    // Masking with 0777 drops the type, setuid, setgid and sticky bits, so 04755 gives 0755.
    unsigned mode = attributes >> 16;
    result.entry.is_folder = (mode & kUnixTypeMask) == kUnixFolder;
    result.entry.permissions = mode & 0777;
  } else {
    result.entry.is_folder = (attributes & kDosFolder) != 0;
    // Folders also get the search bits; read-only clears every write bit, so 0777 becomes 0555 and
    // 0666 becomes 0444.
    unsigned mode = result.entry.is_folder ? 0777 : 0666;
    if ((attributes & kDosReadOnly) != 0) mode &= ~0222u;
    result.entry.permissions = mode;
  }
  // Only the folder flag is forced here; permissions stay as computed, so "slash/" with MS-DOS
  // attributes 0x20 is a folder with 0666.
  if (result.entry.name.ends_with('/')) result.entry.is_folder = true;
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(state_->archive, at, 0, &stat) != 0) {
    result.err = Error("zip " + state_->path + ": " + zip_strerror(state_->archive));
    return result;
  }
  // Without a valid size, size stays 0, and a streamed non-empty entry then fails on its first
  // byte.
  if ((stat.valid & ZIP_STAT_SIZE) != 0) result.entry.size = stat.size;
  return result;
}

ZipDataResult ZipReader::OpenData(size_t index) {
  auto [entry, err] = Entry(index);
  if (!err.ok()) return {nullptr, err};
  auto state = std::make_unique<ZipEntryData::State>();
  state->name = entry.name;
  state->declared = entry.size;
  // The one-step path is tried first; when it declines, the entry is opened from its start as a
  // stream.
  if (InflateWhole(index, *state)) {
    return {std::unique_ptr<ZipEntryData>(new ZipEntryData(std::move(state))), Error()};
  }
  zip_file_t* file = zip_fopen_index(state_->archive, index, 0);
  if (file == nullptr) {
    return {nullptr, Error("zip open " + entry.name + ": " + zip_strerror(state_->archive))};
  }
  state->file = file;
  return {std::unique_ptr<ZipEntryData>(new ZipEntryData(std::move(state))), Error()};
}

bool ZipReader::InflateWhole(size_t index, ZipEntryData::State& data) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(state_->archive, index, 0, &st) != 0) return false;
  const zip_uint64_t wanted = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC |
                              ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
  // Declines unless every field it needs is known, the entry is deflated, unencrypted and
  // non-empty, and both sizes are within 2 << 20 = 2097152 bytes.
  if ((st.valid & wanted) != wanted || st.comp_method != ZIP_CM_DEFLATE ||
      st.encryption_method != ZIP_EM_NONE || st.size == 0 || st.size > kWholeEntryBytes ||
      st.comp_size > kWholeEntryBytes) {
    return false;
  }
  zip_file_t* raw = zip_fopen_index(state_->archive, index, ZIP_FL_COMPRESSED);
  if (raw == nullptr) return false;
  // One byte more than the packed size is asked for, so packed data longer than declared leaves
  // got above comp_size and the entry streams.
  std::unique_ptr<char[]> packed(new char[st.comp_size + 1]);
  zip_uint64_t got = 0;
  for (;;) {
    zip_int64_t n = zip_fread(raw, packed.get() + got, st.comp_size + 1 - got);
    // Zero means end of data; a negative count, a read error, also stops the loop and then shows
    // up as a short count.
    if (n <= 0) break;
    got += static_cast<zip_uint64_t>(n);
  }
  zip_fclose(raw);
  if (got != st.comp_size) return false;
  // Made once per reader and reused for every later entry.
  if (state_->inflater == nullptr) state_->inflater = libdeflate_alloc_decompressor();
  if (state_->inflater == nullptr) return false;
  std::unique_ptr<char[]> out(new char[st.size]);
  size_t actual = 0;
  // Inflating into exactly st.size bytes fails when the data would unpack to more, so such an
  // entry streams and gets the size error; the CRC covers only the bytes actually produced.
  if (libdeflate_deflate_decompress(state_->inflater, packed.get(), got, out.get(), st.size,
                                    &actual) != LIBDEFLATE_SUCCESS ||
      libdeflate_crc32(0, out.get(), actual) != st.crc) {
    return false;
  }
  data.whole = std::move(out);
  // Data that unpacks to fewer bytes than declared lowers the bound to what it gave, so Read ends
  // there without error.
  data.declared = actual;
  return true;
}

}  // namespace platform
