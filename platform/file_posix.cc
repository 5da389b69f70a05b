#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <string>
#include <memory>
#include <utility>
#include <vector>

#include "platform/descriptor.h"
#include "platform/file.h"
#include "platform/file_faults.h"
#include "platform/os.h"
#include "platform/regular_file_posix.h"

namespace platform {
namespace {

constexpr size_t kCopyBufferSize = 1 << 20;
constexpr size_t kCopyRangeSize = 8 << 20;

std::atomic<FileFaults*> installed_faults{nullptr};

// The folder part of `path` ("." when it has none) and its last element.
std::pair<std::string, std::string> SplitFolder(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Makes a rename in `folder` durable. A folder that cannot be flushed leaves
// the renamed file in place all the same, so nothing is reported.
void SyncFolder(const std::string& folder) { FlushFolder(folder); }

// Creates or truncates `path` with `access` (O_RDWR or O_WRONLY).
int OpenTruncated(const std::string& path, int access, unsigned mode) {
  return open(path.c_str(), access | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
}

}  // namespace

void SetFileFaults(FileFaults* faults) { installed_faults.store(faults); }

int InjectedFileFault(FileOperation operation, const std::string& path) {
  FileFaults* faults = installed_faults.load();
  return faults == nullptr ? 0 : faults->Before(operation, path);
}

File::~File() { Close(); }

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

int OpenRegularFileForReading(const std::string& path, Error* err) {
  Descriptor fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    *err = OsError("open", path, errno);
    return -1;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    *err = OsError("stat", path, errno);
    return -1;
  }
  // A folder goes on to fail at its first read, as it always has.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    *err = Error("open " + path + ": not a regular file");
    return -1;
  }
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags >= 0) fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd.Release();
}

FileOpenResult File::OpenForReading(const std::string& path) {
  Error err;
  int fd = OpenRegularFileForReading(path, &err);
  if (fd < 0) return {File(), err};
  return {File(fd, path), Error()};
}

FileOpenResult File::OpenForWriting(const std::string& path, unsigned mode) {
  return OpenRefusingRunningPrograms(path, O_RDWR, mode);
}

FileOpenResult File::OpenWriteOnly(const std::string& path, unsigned mode) {
  return OpenRefusingRunningPrograms(path, O_WRONLY, mode);
}

FileOpenResult File::OpenRefusingRunningPrograms(const std::string& path, int access,
                                                 unsigned mode) {
  // Checked before the open, so that a refused file is not truncated.
  if (IsRunningProgramFile(path)) return {File(), OsError("open", path, ETXTBSY)};
  // Opened without blocking: a FIFO at the path would otherwise take writes
  // until its buffer is full and then hold the copy for ever. A regular file
  // goes back to blocking writes; anything else keeps failing fast.
  int fd = OpenTruncated(path, access | O_NONBLOCK, mode);
  if (fd < 0) return {File(), OsError("open", path, errno)};
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  return {File(fd, path), Error()};
}

File::ReadResult File::Read(void* buffer, size_t size) {
  if (int injected = InjectedFileFault(FileOperation::kRead, path_)) {
    return {0, OsError("read", path_, injected)};
  }
  for (;;) {
    ssize_t n = read(fd_, buffer, size);
    if (n >= 0) return {static_cast<size_t>(n), Error()};
    if (errno != EINTR) return {0, OsError("read", path_, errno)};
  }
}

Error File::Write(const void* data, size_t size) {
  if (int injected = InjectedFileFault(FileOperation::kWrite, path_)) {
    return OsError("write", path_, injected);
  }
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd_, at, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("write", path_, errno);
    }
    at += n;
    size -= static_cast<size_t>(n);
  }
  return Error();
}

File::ModeResult File::PermissionBits() const {
  struct stat st;
  if (fstat(fd_, &st) != 0) return {0, OsError("stat", path_, errno)};
  return {static_cast<unsigned>(st.st_mode & 0777), Error()};
}

Error File::SetPermissionBits(unsigned mode) {
  if (fchmod(fd_, static_cast<mode_t>(mode & 0777)) != 0) return OsError("chmod", path_, errno);
  return Error();
}

Error File::Sync() {
  if (int injected = InjectedFileFault(FileOperation::kSync, path_)) {
    return OsError("sync", path_, injected);
  }
  for (;;) {
    if (fsync(fd_) == 0) return Error();
    if (errno == EINTR) continue;
    // EINVAL: a file that cannot be flushed (a pipe, a device).
    if (errno == EINVAL) return Error();
    return OsError("sync", path_, errno);
  }
}

Error File::Close() {
  if (fd_ < 0) return Error();
  int fd = std::exchange(fd_, -1);
  int injected = InjectedFileFault(FileOperation::kClose, path_);
  if (close(fd) != 0) return OsError("close", path_, errno);
  if (injected) return OsError("close", path_, injected);
  return Error();
}

StagedFile::~StagedFile() { Discard(); }

StagedFile::StagedFile(StagedFile&& other) noexcept
    : file_(std::move(other.file_)),
      destination_(std::move(other.destination_)),
      staged_path_(std::exchange(other.staged_path_, "")),
      flushed_(other.flushed_) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    Discard();
    file_ = std::move(other.file_);
    destination_ = std::move(other.destination_);
    staged_path_ = std::exchange(other.staged_path_, "");
    flushed_ = other.flushed_;
  }
  return *this;
}

namespace {

// True for the name a staged file gets: "." NAME "." six letters or digits
// ".tmp", for the given NAME or, when `name` is empty, for any.
bool IsStagedName(const std::string& entry, const std::string& name) {
  constexpr size_t kTail = 1 + 6 + 4;  // "." XXXXXX ".tmp"
  if (entry.size() < 2 + kTail || entry[0] != '.') return false;
  if (!name.empty() && (entry.size() != 1 + name.size() + kTail ||
                        entry.compare(1, name.size(), name) != 0)) {
    return false;
  }
  const size_t tail = entry.size() - kTail;
  if (entry[tail] != '.' || entry.compare(tail + 7, 4, ".tmp") != 0) return false;
  for (size_t i = tail + 1; i < tail + 7; ++i) {
    const unsigned char c = static_cast<unsigned char>(entry[i]);
    if (!std::isalnum(c)) return false;
  }
  return true;
}

// Removes the staged files for `name` (every name when empty) in `folder`
// that a process killed part-way through a copy left behind. Only one copy to
// a destination runs at a time, so none of them is in use. Failures change
// nothing: the copy goes on.
void RemoveLeftoverStagedFiles(const std::string& folder, const std::string& name) {
  DIR* listing = opendir(folder.c_str());
  if (listing == nullptr) return;
  const int folder_fd = dirfd(listing);
  while (const dirent* entry = readdir(listing)) {
    const std::string entry_name = entry->d_name;
    if (!IsStagedName(entry_name, name)) continue;
    struct stat st;
    if (fstatat(folder_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    unlinkat(folder_fd, entry->d_name, 0);
  }
  closedir(listing);
}

}  // namespace

StagedFileResult StagedFile::Create(const std::string& destination, unsigned mode) {
  struct stat st;
  if (lstat(destination.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {StagedFile(), OsError("open", destination, EISDIR)};
    if (!S_ISREG(st.st_mode)) {
      auto [file, err] = File::OpenForWriting(destination, mode);
      if (!err.ok()) return {StagedFile(), err};
      return {StagedFile(std::move(file), destination, ""), Error()};
    }
    if (IsRunningProgramFile(destination)) {
      return {StagedFile(), OsError("open", destination, ETXTBSY)};
    }
  }
  if (int injected = InjectedFileFault(FileOperation::kCreate, destination)) {
    return {StagedFile(), OsError("open", destination, injected)};
  }
  auto [folder, name] = SplitFolder(destination);
  RemoveLeftoverStagedFiles(folder, name);
  std::string pattern = (folder == "/" ? "" : folder) + "/." + name + ".XXXXXX.tmp";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  int fd = mkostemps(buffer.data(), 4, O_CLOEXEC);
  if (fd < 0) return {StagedFile(), OsError("open", destination, errno)};
  std::string staged_path(buffer.data());
  StagedFile staged(File(fd, destination), destination, staged_path);
  // mkostemps makes the file private to its owner; it gets the mode that
  // creating the destination would give.
  if (fchmod(fd, static_cast<mode_t>(mode & 0777 & ~CurrentUmask())) != 0) {
    return {StagedFile(), OsError("chmod", destination, errno)};
  }
  return {std::move(staged), Error()};
}

StagedFileResult StagedFile::CreateAt(const std::string& destination,
                                      const std::string& staged_path, unsigned mode) {
  if (int injected = InjectedFileFault(FileOperation::kCreate, staged_path)) {
    return {StagedFile(), OsError("open", staged_path, injected)};
  }
  auto [file, err] = File::OpenForWriting(staged_path, mode);
  if (!err.ok()) return {StagedFile(), err};
  return {StagedFile(std::move(file), destination, staged_path), Error()};
}

Error StagedFile::Flush() {
  if (flushed_) return Error();
  flushed_ = true;
  Error err = file_.Sync();
  Error close_err = file_.Close();
  return err.ok() ? close_err : err;
}

Error StagedFile::Commit() {
  Error err = Flush();
  if (err.ok() && !staged_path_.empty()) {
    if (int injected = InjectedFileFault(FileOperation::kRename, destination_)) {
      err = OsError("rename", staged_path_ + " " + destination_, injected);
    } else if (rename(staged_path_.c_str(), destination_.c_str()) != 0) {
      err = OsError("rename", staged_path_ + " " + destination_, errno);
    } else {
      staged_path_.clear();
      SyncFolder(SplitFolder(destination_).first);
    }
  }
  if (!err.ok()) Discard();
  return err;
}

void StagedFile::Discard() {
  file_.Close();
  if (staged_path_.empty()) return;
  unlink(staged_path_.c_str());
  staged_path_.clear();
}

Error CopyData(File& from, File& to) {
  if (int injected = InjectedFileFault(FileOperation::kWrite, to.path_)) {
    return OsError("write", to.path_, injected);
  }
  // The kernel moves the bytes where the file systems allow it (no trip
  // through user memory). On any refusal or failure the copy goes on with
  // plain reads and writes, which also name the side that failed.
  for (;;) {
    ssize_t n = copy_file_range(from.fd_, nullptr, to.fd_, nullptr, kCopyRangeSize, 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  std::unique_ptr<char[]> buffer(new char[kCopyBufferSize]);
  for (;;) {
    auto [n, err] = from.Read(buffer.get(), kCopyBufferSize);
    if (!err.ok()) return err;
    if (n == 0) return Error();
    if (Error write_err = to.Write(buffer.get(), n); !write_err.ok()) return write_err;
  }
}

ReadFileResult ReadFile(const std::string& path) {
  auto [file, err] = File::OpenForReading(path);
  if (!err.ok()) return {"", err};
  ReadFileResult result;
  char buffer[65536];
  for (;;) {
    auto [n, read_err] = file.Read(buffer, sizeof buffer);
    if (!read_err.ok()) return {"", read_err};
    if (n == 0) break;
    result.bytes.append(buffer, n);
  }
  return result;
}

Error RemoveFileUnlessRunning(const std::string& path) {
  if (IsRunningProgramFile(path)) return OsError("remove", path, ETXTBSY);
  if (unlink(path.c_str()) != 0) return OsError("remove", path, errno);
  return Error();
}

Error MakeFolders(const std::string& path, unsigned mode) {
  // An empty path names no folder; it must never be taken for the root.
  if (path.empty()) return OsError("mkdir", "", ENOENT);
  // No system call takes a longer name; refusing it here, before anything
  // is made, keeps the error short and the walk below bounded.
  if (path.size() >= PATH_MAX) {
    return OsError("mkdir", path.substr(0, 64) + "... (" + std::to_string(path.size()) + " bytes)",
                   ENAMETOOLONG);
  }
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return OsError("mkdir", path, ENOTDIR);
  }
  // One copy of the path, cut at each separator in turn: every prefix that
  // ends a part is made (or found) before the next, as mkdir -p does.
  std::string prefix = path;
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return Error();  // "/" itself
  for (size_t at = path.find('/', 1); at != std::string::npos && at <= end;
       at = path.find('/', at + 1)) {
    if (path[at - 1] == '/') continue;  // "a//b": one part
    prefix[at] = '\0';
    int made = mkdir(prefix.c_str(), static_cast<mode_t>(mode & 0777));
    int made_errno = errno;
    if (made != 0 && made_errno == EEXIST) {
      if (stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return OsError("mkdir", prefix.substr(0, at), ENOTDIR);
      }
    } else if (made != 0) {
      return OsError("mkdir", prefix.substr(0, at), made_errno);
    }
    prefix[at] = '/';
  }
  if (mkdir(path.c_str(), static_cast<mode_t>(mode & 0777)) != 0 && errno != EEXIST) {
    return OsError("mkdir", path, errno);
  }
  return Error();
}

Error ChangeMode(const std::string& path, unsigned mode) {
  if (chmod(path.c_str(), static_cast<mode_t>(mode & 0777)) != 0) {
    return OsError("chmod", path, errno);
  }
  return Error();
}

Error FlushFolder(const std::string& folder) {
  Descriptor fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return OsError("open", folder, errno);
  if (fsync(fd.get()) != 0 && errno != EINVAL) return OsError("fsync", folder, errno);
  return Error();
}

Error FlushFileSystem(const std::string& path) {
  Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return OsError("open", path, errno);
  if (syncfs(fd.get()) != 0) return OsError("syncfs", path, errno);
  return Error();
}

void RemoveStagedLeftovers(const std::string& folder) { RemoveLeftoverStagedFiles(folder, ""); }

}  // namespace platform
