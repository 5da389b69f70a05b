/*
 * Test disks built from kernel mounts, plus a hook that fails chosen file operations. SmallDisk
 * and Ext4Disk both start by calling PrivateMounts, which moves the calling thread into a mount
 * namespace of its own once per process and caches the reason when it cannot, so every later
 * constructor sees that same reason. SmallDisk then mounts a size-limited tmpfs and remounts it to
 * resize it or make it read-only. Ext4Disk writes an image file, formats it with mkfs.ext4,
 * attaches it with losetup and mounts it; it can then shut the file system down without a journal
 * flush and mount it again. Both keep the first failure in reason_ and leave mounted_ false, so
 * ok() is their only success test. InjectedFault is the platform's file-fault hook for as long as
 * it lives.
 */
#include "tests/file_system_limits.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "tests/test_support.h"

namespace testing_support {

namespace {

// The page size used to count tmpfs space; DiskBytesOf rounds up to it.
constexpr size_t kPage = 4096;

// Gives the calling thread (and the processes it starts) a mount namespace
// of its own whose mounts never reach the machine's. "" or why not.
std::string PrivateMounts() {
  // The lambda runs only on the first call, so unshare is attempted once; later calls return the
  // cached reason without unsharing again.
  static std::string reason = [] {
    if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    // Mounts copied from the parent namespace keep shared propagation, so without making them
    // recursively private the tmpfs or ext4 mounted later would show up in the machine's namespace
    // too.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("mount --make-rprivate /: ") + std::strerror(errno);
    }
    return std::string();
  }();
  return reason;
}

// For example, 5000 bytes gives "size=8192".
std::string SizeOption(size_t bytes) { return "size=" + std::to_string(DiskBytesOf(bytes)); }

}  // namespace

// For example, 0 gives 0, 1 gives 4096, 4096 gives 4096 and 4097 gives 8192.
size_t DiskBytesOf(size_t size) { return (size + kPage - 1) / kPage * kPage; }

SmallDisk::SmallDisk(const std::string& folder, size_t bytes) : folder_(folder), bytes_(bytes) {
  reason_ = PrivateMounts();
  if (!reason_.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  // With mode=0755 only the owner may create files at the top of the disk, instead of the tmpfs
  // default where anyone may.
  std::string options = SizeOption(bytes) + ",mode=0755";
  if (mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    reason_ = "mount tmpfs " + folder_ + ": " + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

SmallDisk::~SmallDisk() {
  // A detached unmount lets the mount go even while a process still uses the folder; its result is
  // not checked.
  if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
}

bool SmallDisk::Resize(size_t bytes) {
  // bytes_ is stored even when the remount is refused, so SetReadOnly passes the newest requested
  // size.
  bytes_ = bytes;
  return mounted_ &&
         mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT, SizeOption(bytes).c_str()) == 0;
}

bool SmallDisk::SetReadOnly(bool read_only) {
  // The size is given again with each remount; leaving out MS_RDONLY makes the disk writable
  // again.
  unsigned long flags = MS_REMOUNT | (read_only ? MS_RDONLY : 0);
  return mounted_ &&
         mount("tmpfs", folder_.c_str(), "tmpfs", flags, SizeOption(bytes_).c_str()) == 0;
}

namespace {

// The file-system shutdown request and its flag that drops what the journal
// does not hold yet.
constexpr unsigned long kShutdown = _IOR('X', 125, uint32_t);
constexpr uint32_t kShutdownWithoutLogFlush = 0x2;

// Runs a tool of the machine; "" or what it said.
std::string Tool(const std::string& program, std::vector<std::string> args, std::string* out) {
  RunOptions options;
  options.program = program;
  options.args = std::move(args);
  RunResult run = Run(options);
  // The output is copied even when the tool fails, and the reason returned holds its standard
  // error.
  if (out != nullptr) *out = run.out;
  if (run.exit_status != 0) return program + ": " + run.err;
  return "";
}

}  // namespace

Ext4Disk::Ext4Disk(const std::string& folder, size_t bytes) : folder_(folder) {
  reason_ = PrivateMounts();
  if (!reason_.empty()) return;
  image_ = folder_ + ".ext4";
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  // O_TRUNC replaces any image left behind, and ftruncate then sets it to `bytes` without writing
  // them.
  int fd = open(image_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    reason_ = "cannot make the image " + image_ + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return;
  }
  close(fd);
  // -F makes mkfs format a regular file without asking for confirmation.
  reason_ = Tool("/usr/sbin/mkfs.ext4", {"-q", "-F", image_}, nullptr);
  if (!reason_.empty()) return;
  std::string device;
  // -f takes the first free loop device and --show prints its path, which ends in a newline.
  reason_ = Tool("/usr/sbin/losetup", {"-f", "--show", image_}, &device);
  if (!reason_.empty()) return;
  while (!device.empty() && device.back() == '\n') device.pop_back();
  device_ = device;
  // mounted_ is still false here, so Remount only mounts.
  if (!Remount()) return;
  rmdir((folder_ + "/lost+found").c_str());
}

bool Ext4Disk::Remount() {
  // Unmounting without MNT_DETACH fails while the folder is busy, so the journal is replayed only
  // on a real unmount and mount.
  if (mounted_) {
    if (umount2(folder_.c_str(), 0) != 0) {
      reason_ = "umount " + folder_ + ": " + std::strerror(errno);
      return false;
    }
    mounted_ = false;
  }
  if (mount(device_.c_str(), folder_.c_str(), "ext4", 0, "noauto_da_alloc") != 0) {
    reason_ = "mount " + device_ + " " + folder_ + ": " + std::strerror(errno);
    return false;
  }
  mounted_ = true;
  return true;
}

bool Ext4Disk::CutPower() {
  // The ioctl needs a descriptor on the file system, and the mount point gives one.
  int fd = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  uint32_t flags = kShutdownWithoutLogFlush;
  bool done = ioctl(fd, kShutdown, &flags) == 0;
  close(fd);
  return done;
}

// Teardown runs in the reverse order of setup, and each step is guarded by what the constructor
// got as far as.
Ext4Disk::~Ext4Disk() {
  if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
  if (!device_.empty()) Tool("/usr/sbin/losetup", {"-d", device_}, nullptr);
  if (!image_.empty()) unlink(image_.c_str());
}

void GiveTo(const std::string& path, unsigned uid) {
  std::error_code ec;
  // lchown changes symbolic links themselves rather than their targets; the uid is used as the
  // group too, and nothing below is changed if the top fails.
  if (lchown(path.c_str(), uid, uid) != 0) return;
  if (!std::filesystem::is_directory(path, ec)) return;
  // An iteration error ends the walk silently, through ec.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path, ec)) {
    lchown(entry.path().c_str(), uid, uid);
  }
}

InjectedFault::InjectedFault(platform::FileOperation operation, std::string path, int error_number)
    : operation_(operation), path_(std::move(path)), error_number_(error_number) {
  // The hook holds one object at a time, and the destructor clears it to nullptr whichever object
  // is installed by then.
  platform::SetFileFaults(this);
}

InjectedFault::~InjectedFault() { platform::SetFileFaults(nullptr); }

int InjectedFault::Before(platform::FileOperation operation, const std::string& path) {
  // A fault fires only when both the operation and the exact path string match; any other call
  // gets 0.
  return operation == operation_ && path == path_ ? error_number_ : 0;
}

}  // namespace testing_support
