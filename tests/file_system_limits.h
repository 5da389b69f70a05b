// File systems that refuse what the program asks of them, for tests: a small
// disk that fills up, a process that is not root, so that permission bits
// refuse it what they would refuse a user's program, and single failures
// injected into the file operations of platform/.
//
// SmallDisk mounts a tmpfs in a mount namespace private to the test process
// (made once, on the calling thread, which must be the thread that starts
// the programs under test: they inherit it). Nothing is visible outside the
// test process, and the mount goes away with the object.
#pragma once

#include <cstddef>
#include <string>

#include "platform/file_faults.h"

namespace testing_support {

class SmallDisk {
 public:
  // Mounts a tmpfs of `bytes` (rounded up to whole pages) over `folder`,
  // which is created when missing.
  SmallDisk(const std::string& folder, size_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // False when the mount was refused (no privilege, no namespaces); reason()
  // then says why, for a skip message.
  bool ok() const { return mounted_; }
  const std::string& reason() const { return reason_; }

  // Gives the disk a new size, keeping its files; false when refused.
  bool Resize(size_t bytes);

  // Makes the disk read-only (true) or writable again; false when refused.
  bool SetReadOnly(bool read_only);

 private:
  std::string folder_;
  size_t bytes_ = 0;
  bool mounted_ = false;
  std::string reason_;
};

// An ext4 file system of its own, in an image file on a loop device, mounted
// over `folder` (created when missing; its "lost+found" removed) in the same
// private mount namespace as SmallDisk, with noauto_da_alloc: a file renamed
// over another is not flushed for it, as on a disk that loses its power.
// Needs root and a free loop device; the device is let go with the object.
class Ext4Disk {
 public:
  Ext4Disk(const std::string& folder, size_t bytes);
  ~Ext4Disk();
  Ext4Disk(const Ext4Disk&) = delete;
  Ext4Disk& operator=(const Ext4Disk&) = delete;

  bool ok() const { return mounted_; }
  const std::string& reason() const { return reason_; }

  // Stops the file system as a power cut would: it takes no more writes, and
  // what its journal does not hold yet is lost (a shutdown without flushing
  // the journal). True when done.
  bool CutPower();
  // Unmounts and mounts again, as the next boot would (the journal is
  // replayed). True when mounted again.
  bool Remount();

 private:
  std::string folder_;
  std::string image_;
  std::string device_;
  bool mounted_ = false;
  std::string reason_;
};

// The bytes that a file of `size` bytes takes on a tmpfs: whole pages.
size_t DiskBytesOf(size_t size);

// Makes `path` and everything below it belong to `uid`.
void GiveTo(const std::string& path, unsigned uid);

// Makes one file operation on one path fail with one error number, every
// time, while the object lives (platform/file_faults.h).
class InjectedFault final : public platform::FileFaults {
 public:
  InjectedFault(platform::FileOperation operation, std::string path, int error_number);
  ~InjectedFault() override;
  InjectedFault(const InjectedFault&) = delete;
  InjectedFault& operator=(const InjectedFault&) = delete;
  int Before(platform::FileOperation operation, const std::string& path) override;

 private:
  platform::FileOperation operation_;
  std::string path_;
  int error_number_;
};

}  // namespace testing_support
