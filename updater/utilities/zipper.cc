#include "updater/utilities/zipper.h"

#include <memory>

#include "platform/file.h"
#include "platform/zip_reader.h"
#include "plinthkit/logginghelper/logging_helper.h"
#include "updater/utilities/path_rules.h"

namespace updater::utilities {

using plinthkit::logginghelper::LogDebug;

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
