// Resource box: a read-only tree of named files, each with its bytes and a
// modification time, that the program carries or finds.
//
// The build carries one payload folder inside the executable: an assembly file
// includes the files' bytes and a generated table gives their names, sizes and
// times (the zel_box library). CarriedPayload() is that table; every program of
// the project links zel_box, so it is always there. A ResourceBox made over it
// points into the executable's read-only data: the bytes are never copied.
//
// A box can also be read from an archive appended to the executable or from a
// folder on disk; such a box owns a copy of the bytes.
//
// A ResourceBox never changes once made; any thread may read it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform {

using BoxTime = std::chrono::system_clock::time_point;

struct BoxFile {
  std::string path;  // relative to the root, "/" between parts: "ZEL.zip"
  std::string_view bytes;
  BoxTime modified;
};

struct BoxFolder {
  struct Entry {
    std::string name;  // the last part of the path, without a final "/"
    bool is_folder = false;
  };
  std::string path;  // "" for the root folder
  BoxTime modified;
  std::vector<Entry> entries;  // in the order the box lists them
};

class ResourceBox {
 public:
  ResourceBox(std::string name, BoxTime time, std::vector<BoxFolder> folders,
              std::vector<BoxFile> files, std::shared_ptr<const void> storage = nullptr);

  const std::string& name() const { return name_; }
  BoxTime time() const { return time_; }
  const std::vector<BoxFolder>& folders() const { return folders_; }
  const std::vector<BoxFile>& files() const { return files_; }

  // Exact, case-sensitive matches; nullptr when absent.
  const BoxFile* FindFile(std::string_view path) const;
  const BoxFolder* FindFolder(std::string_view path) const;

 private:
  std::string name_;
  BoxTime time_;
  std::vector<BoxFolder> folders_;
  std::vector<BoxFile> files_;
  std::shared_ptr<const void> storage_;  // keeps owned bytes alive
};

// The table that the build generates for the carried payload folder. Times are
// seconds since 1970-01-01 UTC.
struct CarriedFile {
  const char* name;
  const char* data;
  const uint64_t* size;  // written by the assembler, so it always matches data
  int64_t modified;
};

struct CarriedFolder {
  const char* path;
  int64_t modified;
  const char* const* entries;  // names; a folder's name ends in "/"
  size_t entry_count;
};

struct CarriedPayload {
  int64_t box_time;
  const CarriedFile* files;
  size_t file_count;
  const CarriedFolder* folders;
  size_t folder_count;
};

// Defined by the generated source of the zel_box library.
const CarriedPayload& CarriedBoxPayload();

// A box named `name` over the carried payload; its bytes stay in the executable.
ResourceBox CarriedBox(std::string name, const CarriedPayload& payload = CarriedBoxPayload());

struct BoxResult {
  std::optional<ResourceBox> box;
  Error err;
};

// The box read from a zip archive appended to the executable at
// `executable_path`: every entry whose name begins with `name` and "/".
BoxResult AppendedArchiveBox(const std::string& name, const std::string& executable_path);

// The box read from the folder `folder_path` on disk, named `name`; times are
// the files' own modification times.
BoxResult FolderBox(const std::string& name, const std::string& folder_path);

}  // namespace platform
