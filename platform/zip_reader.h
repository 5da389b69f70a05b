// Zip reader: the entries of a zip archive in the order of its central
// directory, with their names as recorded (no separator or character-set
// rewriting: "a\b\c.txt" stays as it is), the mode each records, and their
// data, whose CRC-32 is checked when it has been read to its end, and which
// never runs past the size the archive declares for it.
//
// Modes: an archive made on Unix (or macOS) records a Unix mode; one made on
// MS-DOS or Windows, and any other system, records MS-DOS attributes, read as
// a folder when the folder attribute is set, read-only when the read-only
// attribute is set, read-write otherwise, folders searchable as well. A name
// ending in "/" is a folder whatever the mode says.
//
// A reader and the entry data it opens are owned by one thread at a time; the
// data must go away before its reader does. Small deflated entries (up to
// 2 MiB) are inflated in one step when opened and held until read; larger
// ones, and any whose data turns out damaged, are read as a stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/error.h"

namespace platform {

struct ZipEntry {
  std::string name;          // as recorded
  bool is_folder = false;    // a folder flag in the recorded mode, or a name ending in "/"
  unsigned permissions = 0;  // the 0777 part of the recorded mode
  uint64_t size = 0;         // the uncompressed size the archive declares
};

struct ZipEntryResult;
struct ZipDataResult;
struct ZipOpenResult;

// The data of one entry, read in pieces.
class ZipEntryData {
 public:
  ~ZipEntryData();
  ZipEntryData(const ZipEntryData&) = delete;
  ZipEntryData& operator=(const ZipEntryData&) = delete;

  struct ReadResult {
    size_t size = 0;  // 0 with no error: the end of the data
    // A damaged entry; "zip: checksum error" at the end; or, for data that
    // goes on past the entry's declared size, "zip NAME: the data is larger
    // than its declared size of N bytes" (no more than one byte past it is
    // unpacked to see that).
    Error err;
  };
  ReadResult Read(void* buffer, size_t size);

 private:
  friend class ZipReader;
  struct State;
  explicit ZipEntryData(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class ZipReader {
 public:
  // Opens the archive at `path` and reads its central directory.
  static ZipOpenResult Open(const std::string& path);
  ~ZipReader();  // closes the archive
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // Another reader of the same archive file (the one opened, even where its
  // path names another file by now), for another thread: readers are not
  // shared. Any thread may call it while the owner reads.
  ZipOpenResult Reopen() const;

  size_t EntryCount() const;
  ZipEntryResult Entry(size_t index) const;
  ZipDataResult OpenData(size_t index);

 private:
  struct State;
  explicit ZipReader(std::unique_ptr<State> state);
  static ZipOpenResult FromDescriptor(int fd, const std::string& path);
  // Inflates a small, sound deflated entry in one step into `data`; false
  // (nothing changed) for any other entry, which then streams, so that its
  // errors are those of the streaming reader.
  bool InflateWhole(size_t index, ZipEntryData::State& data);
  std::unique_ptr<State> state_;
};

struct ZipOpenResult {
  std::unique_ptr<ZipReader> reader;
  Error err;
};

struct ZipEntryResult {
  ZipEntry entry;
  Error err;
};

struct ZipDataResult {
  std::unique_ptr<ZipEntryData> data;
  Error err;
};

}  // namespace platform
