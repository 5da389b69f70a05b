/*
 * Builds read-only ResourceBox trees from three sources: the build's carried table, whose views
 * point straight into the executable's data, a zip archive read from the executable's path, and a
 * folder on disk. The archive and folder readers copy each file into a shared vector of strings
 * that the box keeps as its storage, and its BoxFile views point into those strings. Those two
 * sources list only paths and times, so FoldersFor derives the folder table from them; the carried
 * table already lists each folder's entries.
 */
#include "platform/resource_box.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

namespace platform {
namespace {

namespace fs = std::filesystem;

// system_clock counts from the Unix epoch, so the table's seconds convert by a duration cast
// alone: 60 becomes one minute after 1970-01-01 UTC.
BoxTime FromUnixSeconds(int64_t seconds) {
  return BoxTime(std::chrono::duration_cast<BoxTime::duration>(std::chrono::seconds(seconds)));
}

// Bytes that a box read at run time owns, one string per file.
using OwnedBytes = std::vector<std::string>;

// Paths use "/" only, and a path without one has the root "" as parent: "a/b/c" gives "a/b", "c"
// gives "".
std::string ParentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Builds the folder table from file paths and folder paths found in some
// listing: every folder lists its files and subfolders by name.
std::vector<BoxFolder> FoldersFor(const std::vector<BoxFile>& files,
                                  std::map<std::string, BoxTime> folder_times, BoxTime box_time) {
  // folder_times is a copy; the root always gets an entry, box_time unless the listing gave it
  // one.
  if (!folder_times.count("")) folder_times[""] = box_time;
  for (const BoxFile& file : files) {
    // Each file's ancestors are walked up to, not including, the root; an ancestor with no listed
    // time takes the time of the first file found under it. For "a/b/c.txt" this adds "a/b" and
    // "a".
    for (std::string parent = ParentOf(file.path); !parent.empty(); parent = ParentOf(parent)) {
      if (!folder_times.count(parent)) folder_times[parent] = file.modified;
    }
  }
  // The map orders folders by path, so the result comes out sorted with the root "" first.
  std::map<std::string, BoxFolder> folders;
  for (const auto& [path, time] : folder_times) folders[path] = BoxFolder{path, time, {}};
  // Files are listed first, in file order, then subfolders in path order, each under its parent by
  // last part: for "a/b/c.txt" the root lists "a", "a" lists "b", and "a/b" lists "c.txt".
  for (const BoxFile& file : files) {
    folders[ParentOf(file.path)].entries.push_back({BaseOf(file.path), false});
  }
  for (const auto& [path, time] : folder_times) {
    if (!path.empty()) folders[ParentOf(path)].entries.push_back({BaseOf(path), true});
  }
  std::vector<BoxFolder> result;
  for (auto& [path, folder] : folders) result.push_back(std::move(folder));
  return result;
}

}  // namespace

ResourceBox::ResourceBox(std::string name, BoxTime time, std::vector<BoxFolder> folders,
                         std::vector<BoxFile> files, std::shared_ptr<const void> storage)
    : name_(std::move(name)),
      time_(time),
      folders_(std::move(folders)),
      files_(std::move(files)),
      storage_(std::move(storage)) {}

// A linear scan returning the first exact match.
const BoxFile* ResourceBox::FindFile(std::string_view path) const {
  for (const BoxFile& file : files_) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

const BoxFolder* ResourceBox::FindFolder(std::string_view path) const {
  for (const BoxFolder& folder : folders_) {
    if (folder.path == path) return &folder;
  }
  return nullptr;
}

ResourceBox CarriedBox(std::string name, const CarriedPayload& payload) {
  std::vector<BoxFile> files;
  for (size_t i = 0; i < payload.file_count; ++i) {
    const CarriedFile& file = payload.files[i];
    // No storage owner is given: the views stay valid only as long as the payload's data does.
    files.push_back({file.name, std::string_view(file.data, static_cast<size_t>(*file.size)),
                     FromUnixSeconds(file.modified)});
  }
  std::vector<BoxFolder> folders;
  for (size_t i = 0; i < payload.folder_count; ++i) {
    const CarriedFolder& carried = payload.folders[i];
    BoxFolder folder{carried.path, FromUnixSeconds(carried.modified), {}};
    for (size_t j = 0; j < carried.entry_count; ++j) {
      std::string entry = carried.entries[j];
      // A trailing "/" marks a folder and is stripped; an empty name stays a file entry.
      bool is_folder = !entry.empty() && entry.back() == '/';
      if (is_folder) entry.pop_back();
      folder.entries.push_back({std::move(entry), is_folder});
    }
    folders.push_back(std::move(folder));
  }
  return ResourceBox(std::move(name), FromUnixSeconds(payload.box_time), std::move(folders),
                     std::move(files));
}

BoxResult AppendedArchiveBox(const std::string& name, const std::string& executable_path) {
  int code = 0;
  zip_t* archive = zip_open(executable_path.c_str(), ZIP_RDONLY, &code);
  if (archive == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = "open " + executable_path + ": " + zip_error_strerror(&error);
    zip_error_fini(&error);
    return {std::nullopt, Error(text)};
  }
  auto owned = std::make_shared<OwnedBytes>();
  std::vector<std::pair<std::string, BoxTime>> found_files;
  std::map<std::string, BoxTime> folder_times;
  std::string prefix = name + "/";
  zip_int64_t count = zip_get_num_entries(archive, 0);
  Error err;
  // err in the condition stops the scan at the first failed read.
  for (zip_int64_t i = 0; i < count && err.ok(); ++i) {
    zip_stat_t stat;
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat) != 0) continue;
    std::string entry = stat.name;
    // Only entries under name + "/" count, prefix removed: with name "res", "res/img/a.png"
    // becomes "img/a.png" and "res/" itself becomes "", the root.
    if (entry.compare(0, prefix.size(), prefix) != 0) continue;
    entry.erase(0, prefix.size());
    BoxTime time = std::chrono::system_clock::from_time_t(stat.mtime);
    if (entry.empty() || entry.back() == '/') {
      if (!entry.empty()) entry.pop_back();
      folder_times[entry] = time;
      continue;
    }
    std::string bytes(static_cast<size_t>(stat.size), '\0');
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    if (file == nullptr ||
        zip_fread(file, bytes.data(), stat.size) != static_cast<zip_int64_t>(stat.size)) {
      // A failed open or a short read is an error naming the entry.
      err = Error("read " + std::string(stat.name) + ": " + zip_strerror(archive));
    }
    if (file != nullptr) zip_fclose(file);
    owned->push_back(std::move(bytes));
    found_files.emplace_back(entry, time);
  }
  // Closes the archive without writing anything back to the executable.
  zip_discard(archive);
  if (!err.ok()) return {std::nullopt, err};
  if (found_files.empty() && folder_times.empty()) {
    return {std::nullopt, Error("box " + name + " not found in " + executable_path)};
  }
  // Views are made only once every string is in owned: push_back may reallocate and move the
  // strings, and a moved short string's bytes change address, so earlier views would dangle.
  std::vector<BoxFile> files;
  for (size_t i = 0; i < found_files.size(); ++i) {
    files.push_back({found_files[i].first, (*owned)[i], found_files[i].second});
  }
  // The root folder entry's time, else the default time_point, the system_clock epoch.
  BoxTime box_time = folder_times.count("") ? folder_times[""] : BoxTime();
  std::vector<BoxFolder> folders = FoldersFor(files, folder_times, box_time);
  // owned becomes the box's storage, keeping the bytes alive with any copy of the box.
  return {ResourceBox(name, box_time, std::move(folders), std::move(files), owned), Error()};
}

BoxResult FolderBox(const std::string& name, const std::string& folder_path) {
  std::error_code ec;
  if (!fs::is_directory(folder_path, ec)) {
    // A path that exists but is not a folder sets no error code, so ENOTDIR is reported.
    return {std::nullopt, OsError("stat", folder_path, ec ? ec.value() : ENOTDIR)};
  }
  auto owned = std::make_shared<OwnedBytes>();
  std::vector<std::pair<std::string, BoxTime>> found_files;
  std::map<std::string, BoxTime> folder_times;
  // Errors are ignored, so a failed lookup still yields a time.
  auto time_of = [](const fs::path& path) {
    std::error_code ignored;
    auto written = fs::last_write_time(path, ignored);
    return std::chrono::time_point_cast<BoxTime::duration>(std::chrono::file_clock::to_sys(written));
  };
  folder_times[""] = time_of(folder_path);
  for (auto it = fs::recursive_directory_iterator(folder_path, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // generic_string puts "/" between parts, matching the box's path form.
    std::string relative = fs::relative(it->path(), folder_path).generic_string();
    if (it->is_directory()) {
      folder_times[relative] = time_of(it->path());
      continue;
    }
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    // A file that could not be opened or read stops the whole box, reported with EIO.
    if (!in) return {std::nullopt, OsError("read", it->path().string(), EIO)};
    owned->push_back(content.str());
    found_files.emplace_back(relative, time_of(it->path()));
  }
  if (ec) return {std::nullopt, OsError("read", folder_path, ec.value())};
  std::vector<BoxFile> files;
  for (size_t i = 0; i < found_files.size(); ++i) {
    files.push_back({found_files[i].first, (*owned)[i], found_files[i].second});
  }
  BoxTime box_time = folder_times[""];
  std::vector<BoxFolder> folders = FoldersFor(files, folder_times, box_time);
  return {ResourceBox(name, box_time, std::move(folders), std::move(files), owned), Error()};
}

}  // namespace platform
