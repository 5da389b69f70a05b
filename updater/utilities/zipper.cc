#include "updater/utilities/zipper.h"

#include <memory>
#include <string_view>
#include <vector>

#include "platform/file.h"
#include "platform/zip_reader.h"
#include "plinthkit/logginghelper/logging_helper.h"

namespace updater::utilities {

using plinthkit::logginghelper::LogDebug;

PathBelow PathBelowFolder(std::string_view name) {
  PathBelow result;
  if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return result;
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    return result;
  }
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      if (parts.empty()) return result;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  for (std::string_view part : parts) {
    if (!result.relative.empty()) result.relative += '/';
    result.relative += part;
  }
  result.inside = true;
  return result;
}

namespace {

constexpr size_t kCopySize = 1 << 18;

Error WriteEntry(platform::ZipReader& reader, size_t index, const std::string& path,
                 unsigned mode) {
  auto [data, data_err] = reader.OpenData(index);
  if (!data_err.ok()) return data_err;
  auto [file, file_err] = platform::File::OpenForWriting(path, mode);
  if (!file_err.ok()) return file_err;
  std::unique_ptr<char[]> buffer(new char[kCopySize]);
  for (;;) {
    auto [n, read_err] = data->Read(buffer.get(), kCopySize);
    if (!read_err.ok()) return read_err;
    if (n == 0) break;
    if (Error err = file.Write(buffer.get(), n); !err.ok()) return err;
  }
  return file.Close();
}

}  // namespace

Error Unzip(const std::string& archive, const std::string& target) {
  LogDebug("Unzip() started :", archive, "----------", target);
  auto [reader, open_err] = platform::ZipReader::Open(archive);
  if (!open_err.ok()) return open_err;

  if (Error err = platform::MakeFolders(target, 0755); !err.ok()) return err;

  for (size_t i = 0; i < reader->EntryCount(); ++i) {
    auto [entry, entry_err] = reader->Entry(i);
    if (!entry_err.ok()) return entry_err;
    PathBelow below = PathBelowFolder(entry.name);
    if (!below.inside) return Error("zip entry outside the target folder: " + entry.name);
    std::string path = below.relative.empty() ? target : target + "/" + below.relative;
    if (entry.is_folder) {
      platform::MakeFolders(path, entry.permissions);
      continue;
    }
    if (Error err = WriteEntry(*reader, i, path, entry.permissions); !err.ok()) return err;
  }
  LogDebug("Unzip() ended");
  return Error();
}

}  // namespace updater::utilities
