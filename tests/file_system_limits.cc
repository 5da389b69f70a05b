#include "tests/file_system_limits.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

namespace testing_support {

namespace {

constexpr size_t kPage = 4096;

// Gives the calling thread (and the processes it starts) a mount namespace
// of its own whose mounts never reach the machine's. "" or why not.
std::string PrivateMounts() {
  static std::string reason = [] {
    if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("mount --make-rprivate /: ") + std::strerror(errno);
    }
    return std::string();
  }();
  return reason;
}

std::string SizeOption(size_t bytes) { return "size=" + std::to_string(DiskBytesOf(bytes)); }

}  // namespace

size_t DiskBytesOf(size_t size) { return (size + kPage - 1) / kPage * kPage; }

SmallDisk::SmallDisk(const std::string& folder, size_t bytes) : folder_(folder), bytes_(bytes) {
  reason_ = PrivateMounts();
  if (!reason_.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  std::string options = SizeOption(bytes) + ",mode=0755";
  if (mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    reason_ = "mount tmpfs " + folder_ + ": " + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

SmallDisk::~SmallDisk() {
  if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
}

bool SmallDisk::Resize(size_t bytes) {
  bytes_ = bytes;
  return mounted_ &&
         mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT, SizeOption(bytes).c_str()) == 0;
}

bool SmallDisk::SetReadOnly(bool read_only) {
  unsigned long flags = MS_REMOUNT | (read_only ? MS_RDONLY : 0);
  return mounted_ &&
         mount("tmpfs", folder_.c_str(), "tmpfs", flags, SizeOption(bytes_).c_str()) == 0;
}

void GiveTo(const std::string& path, unsigned uid) {
  std::error_code ec;
  if (lchown(path.c_str(), uid, uid) != 0) return;
  if (!std::filesystem::is_directory(path, ec)) return;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path, ec)) {
    lchown(entry.path().c_str(), uid, uid);
  }
}

InjectedFault::InjectedFault(platform::FileOperation operation, std::string path, int error_number)
    : operation_(operation), path_(std::move(path)), error_number_(error_number) {
  platform::SetFileFaults(this);
}

InjectedFault::~InjectedFault() { platform::SetFileFaults(nullptr); }

int InjectedFault::Before(platform::FileOperation operation, const std::string& path) {
  return operation == operation_ && path == path_ ? error_number_ : 0;
}

}  // namespace testing_support
