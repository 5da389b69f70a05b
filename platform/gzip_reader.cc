#include "platform/gzip_reader.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/descriptor.h"
#include "platform/regular_file_posix.h"

namespace platform {

class GzipReader::Source {
 public:
  virtual ~Source() = default;
  // Fills up to `size` bytes; 0 at the end of the input.
  virtual size_t Read(char* data, size_t size, Error* err) = 0;
  // Whether the input can be read again from its first byte, and going back.
  virtual bool Rewindable() const { return false; }
  virtual bool Rewind() { return false; }
};

namespace {

constexpr size_t kInputChunk = 64 * 1024;
constexpr size_t kOutputChunk = 256 * 1024;

class StreamSource final : public GzipReader::Source {
 public:
  explicit StreamSource(std::istream& in) : in_(in) {}
  size_t Read(char* data, size_t size, Error* err) override {
    in_.read(data, static_cast<std::streamsize>(size));
    if (in_.bad()) {
      *err = Error("gzip: the input stream cannot be read");
      return 0;
    }
    return static_cast<size_t>(in_.gcount());
  }

 private:
  std::istream& in_;
};

class FileSource final : public GzipReader::Source {
 public:
  FileSource(Descriptor fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  bool Rewindable() const override { return true; }
  bool Rewind() override { return lseek(fd_.get(), 0, SEEK_SET) == 0; }
  size_t Read(char* data, size_t size, Error* err) override {
    for (;;) {
      ssize_t n = read(fd_.get(), data, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      *err = OsError("read", path_, errno);
      return 0;
    }
  }

 private:
  Descriptor fd_;
  std::string path_;
};

}  // namespace

struct GzipReader::State {
  std::unique_ptr<Source> source;
  z_stream zs{};
  gz_header head{};
  std::vector<unsigned char> input = std::vector<unsigned char>(kInputChunk);
  bool at_end = false;  // the source has no more bytes
  bool header_read = false;
  Error header_err;
  std::string out;  // decompressed bytes; `used` of them are valid
  size_t used = 0;
  // While only counting, the bytes land here and are forgotten.
  bool keep = true;
  std::vector<unsigned char> scratch;
  size_t produced = 0;  // bytes decompressed in this pass

  ~State() { inflateEnd(&zs); }

  // Refills the input when it is empty. False on a read error (in *err).
  bool Fill(Error* err) {
    if (zs.avail_in > 0 || at_end) return true;
    size_t n = source->Read(reinterpret_cast<char*>(input.data()), input.size(), err);
    if (!err->ok()) return false;
    if (n == 0) at_end = true;
    zs.next_in = input.data();
    zs.avail_in = static_cast<uInt>(n);
    return true;
  }

  void MakeRoom() {
    if (!keep) {
      scratch.resize(kOutputChunk);
      zs.next_out = scratch.data();
      zs.avail_out = static_cast<uInt>(scratch.size());
      return;
    }
    if (out.size() == used) out.resize(std::max(out.size() * 2, used + kOutputChunk));
    zs.next_out = reinterpret_cast<unsigned char*>(out.data() + used);
    zs.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - used, 1u << 30));
  }

  // One call of inflate; the produced bytes join `out` (or are only counted).
  int Inflate(int flush) {
    MakeRoom();
    uInt room = zs.avail_out;
    int rc = inflate(&zs, flush);
    size_t made = room - zs.avail_out;
    produced += made;
    if (keep) used += made;
    return rc;
  }

  // Back to the start of the input, for another pass.
  bool Restart() {
    if (!source->Rewind()) return false;
    inflateReset(&zs);
    zs.avail_in = 0;
    at_end = false;
    header_read = false;
    header_err = Error();
    used = 0;
    produced = 0;
    WatchHeader();
    return true;
  }

  // zlib's verdict on a damaged stream, in this facility's words.
  Error DataError() const {
    if (head.done != 1) return Error("gzip: invalid header");  // -1: not gzip at all
    const char* why = zs.msg != nullptr ? zs.msg : "";
    if (std::strcmp(why, "incorrect data check") == 0 ||
        std::strcmp(why, "incorrect length check") == 0) {
      return Error("gzip: invalid checksum");
    }
    return Error(std::string("gzip: corrupt data: ") + why);
  }

  // Starts a member: zlib records its header into `head` as it reads it.
  void WatchHeader() {
    head = gz_header{};
    inflateGetHeader(&zs, &head);
  }
};

GzipReader::OpenResult GzipReader::OpenFile(const std::string& path) {
  Error open_err;
  Descriptor fd(OpenRegularFileForReading(path, &open_err));
  if (!fd.valid()) return {nullptr, open_err};
  return {std::unique_ptr<GzipReader>(
              new GzipReader(std::make_unique<FileSource>(std::move(fd), path))),
          Error()};
}

GzipReader::GzipReader(std::istream& in) : GzipReader(std::make_unique<StreamSource>(in)) {}

GzipReader::GzipReader(std::unique_ptr<Source> source) : state_(std::make_unique<State>()) {
  state_->source = std::move(source);
  // 16 + 15: a gzip wrapper around a deflate stream with the largest window.
  if (inflateInit2(&state_->zs, 16 + MAX_WBITS) != Z_OK) {
    state_->header_read = true;
    state_->header_err = Error("gzip: cannot set up the decompressor");
    return;
  }
  state_->WatchHeader();
}

GzipReader::~GzipReader() = default;

Error GzipReader::ReadHeader() {
  State& s = *state_;
  if (s.header_read) return s.header_err;
  s.header_read = true;
  while (s.head.done != 1) {
    if (!s.Fill(&s.header_err)) return s.header_err;
    if (s.zs.avail_in == 0 && s.at_end) {
      return s.header_err = Error("gzip: unexpected end of data in the header");
    }
    // Z_BLOCK makes inflate stop right after the header.
    int rc = s.Inflate(Z_BLOCK);
    if (rc == Z_DATA_ERROR) return s.header_err = s.DataError();
    if (rc == Z_MEM_ERROR) return s.header_err = Error("gzip: out of memory");
  }
  return Error();
}

GzipReader::BytesResult GzipReader::ReadAll() { return ReadAll(SIZE_MAX); }

GzipReader::BytesResult GzipReader::ReadAll(size_t largest) {
  State& s = *state_;
  // A stream cannot be read twice: its bytes are held as they come.
  if (largest == SIZE_MAX || !s.source->Rewindable()) return Decompress(largest);
  // A file is first decompressed only to count its bytes, so that data past
  // the bound is refused without ever being held, and a good one is then
  // held in a buffer of exactly its size.
  s.keep = false;
  BytesResult counted = Decompress(largest);
  s.keep = true;
  if (!counted.err.ok()) return counted;
  size_t size = s.produced;
  if (!s.Restart()) return {"", Error("gzip: the input cannot be read a second time")};
  s.out.resize(size + 1);  // room for inflate to see the end
  return Decompress(size);
}

GzipReader::BytesResult GzipReader::Decompress(size_t largest) {
  State& s = *state_;
  if (Error err = ReadHeader(); !err.ok()) return {"", err};
  Error err;
  for (;;) {
    if (s.produced > largest) {
      return {"", Error("gzip: the data is larger than " + std::to_string(largest) + " bytes")};
    }
    if (!s.Fill(&err)) return {"", err};
    int rc = s.Inflate(Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      // Another member may follow; anything else after a member is damage.
      if (!s.Fill(&err)) return {"", err};
      if (s.zs.avail_in == 0 && s.at_end) break;
      inflateReset(&s.zs);
      s.WatchHeader();
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR) {
      if (s.zs.avail_in == 0 && s.at_end) {
        return {"", Error("gzip: unexpected end of data")};
      }
      continue;
    }
    if (rc == Z_DATA_ERROR) return {"", s.DataError()};
    return {"", Error("gzip: out of memory")};
  }
  if (s.produced > largest) {
    return {"", Error("gzip: the data is larger than " + std::to_string(largest) + " bytes")};
  }
  if (!s.keep) return {"", Error()};
  s.out.resize(s.used);
  s.out.shrink_to_fit();
  return {std::move(s.out), Error()};
}

}  // namespace platform
