#include "platform/replacer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iterator>

namespace platform {
namespace {

class DiskFileSystem final : public ReplacerFileSystem {
 public:
  Error WriteFile(const std::string& path, std::string_view bytes, unsigned mode) override {
    int fd =
        open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return OsError("open", path, errno);
    Error err;
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = OsError("write", path, errno);
        break;
      }
      done += static_cast<size_t>(n);
    }
    // A failed close can mean that written data never reached the disk.
    if (close(fd) != 0 && err.ok()) err = OsError("close", path, errno);
    return err;
  }

  Error Rename(const std::string& from, const std::string& to) override {
    if (rename(from.c_str(), to.c_str()) != 0) return OsError("rename", from + " " + to, errno);
    return Error();
  }

  Error Remove(const std::string& path) override {
    if (unlink(path.c_str()) != 0) return OsError("remove", path, errno);
    return Error();
  }
};

constexpr unsigned kExecutableMode = 0755;

}  // namespace

ReplacerFileSystem& RealReplacerFileSystem() {
  static DiskFileSystem disk;
  return disk;
}

void HeldFile::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

ExecutableReplacer::ExecutableReplacer(PathResult target, ReplacerFileSystem& fs)
    : target_(std::move(target)), fs_(fs) {
  const std::string& path = target_.path;
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  new_path_ = folder + "." + name + ".new";
  old_path_ = folder + "." + name + ".old";
}

ExecutableReplacer::HeldResult ExecutableReplacer::OpenTarget() const {
  if (!target_.err.ok()) return {nullptr, target_.err};
  int fd = open(target_.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {nullptr, OsError("open", target_.path, errno)};
  return {std::make_unique<HeldFile>(fd), Error()};
}

Error ExecutableReplacer::Precheck() const {
  if (!target_.err.ok()) return target_.err;
  if (Error err = fs_.WriteFile(new_path_, "", kExecutableMode); !err.ok()) return err;
  fs_.Remove(new_path_);
  return Error();
}

ExecutableReplacer::ReplaceResult ExecutableReplacer::Replace(std::string_view image) const {
  if (!target_.err.ok()) return {target_.err, Error()};
  if (Error err = fs_.WriteFile(new_path_, image, kExecutableMode); !err.ok())
    return {err, Error()};
  fs_.Remove(old_path_);
  if (Error err = fs_.Rename(target_.path, old_path_); !err.ok()) return {err, Error()};
  if (Error err = fs_.Rename(new_path_, target_.path); !err.ok()) {
    return {err, fs_.Rename(old_path_, target_.path)};
  }
  // Linux lets a running image be deleted. Were that refused, the file would
  // stay behind under its hidden "." name until the next replacement.
  fs_.Remove(old_path_);
  return {};
}

ExecutableReplacer::ReplaceResult ExecutableReplacer::Replace(std::istream& image) const {
  if (!target_.err.ok()) return {target_.err, Error()};
  std::string bytes((std::istreambuf_iterator<char>(image)), std::istreambuf_iterator<char>());
  if (image.bad()) return {Error("read the new executable: the stream cannot be read"), Error()};
  return Replace(std::string_view(bytes));
}

}  // namespace platform
