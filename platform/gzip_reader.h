// Reads a gzip file or stream (one or more members, as gzip writes them) and
// decompresses it whole into memory. The release download uses it for the
// compressed executable, which the update step then checks and installs from
// memory.
//
// Reading is in two steps so that a caller can tell a file that is not gzip
// at all (ReadHeader fails) from one whose data is damaged (ReadAll fails).
// Every failure is an error that says what went wrong:
//
//   open PATH: No such file or directory        the file cannot be opened
//   read PATH: ...                              the file cannot be read
//   gzip: invalid header                        not gzip, or a damaged header
//   gzip: unexpected end of data                the stream stops early
//   gzip: corrupt data: ...                     the compressed data is damaged
//   gzip: invalid checksum                      the trailer's CRC-32 or length differs
//   gzip: the data is larger than N bytes       past the caller's bound
//
// A reader belongs to one thread at a time.
#pragma once

#include <istream>
#include <memory>
#include <string>

#include "platform/error.h"

namespace platform {

class GzipReader {
 public:
  struct OpenResult {
    std::unique_ptr<GzipReader> reader;
    Error err;
  };
  // Opens a file for reading; the reader owns and closes it.
  static OpenResult OpenFile(const std::string& path);

  // Reads from `in`, which must outlive the reader.
  explicit GzipReader(std::istream& in);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Reads the first member's header. Returns the earlier result when called again.
  Error ReadHeader();

  struct BytesResult {
    std::string bytes;
    Error err;
  };
  // Reads the header if that has not been done, then decompresses the rest of
  // the input. Call it once.
  BytesResult ReadAll();
  // The same, for data of at most `largest` bytes: more is the error "gzip:
  // the data is larger than N bytes". A file is then read twice, first only
  // to count, so that memory never holds more than the data's own size.
  BytesResult ReadAll(size_t largest);

  class Source;  // where the compressed bytes come from

 private:
  explicit GzipReader(std::unique_ptr<Source> source);
  BytesResult Decompress(size_t largest);

  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform
