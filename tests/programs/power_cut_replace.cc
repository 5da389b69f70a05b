// The executable replacement on an ext4 disk that stops the way a power cut
// would, but with its journal written out first: what the journal holds
// survives, data still only in memory does not.
//   power_cut_replace DISK MOUNT_POINT OLD_IMAGE NEW_IMAGE FOUND REPLACE_HELPER
// In a mount namespace of its own (so nothing is seen from outside or
// outlives the run) it mounts the disk image DISK, puts OLD_IMAGE there as
// "zel-server", has REPLACE_HELPER replace it with NEW_IMAGE, stops the disk
// at once, mounts it again and copies what "zel-server" then holds to FOUND.
// Prints "replacement status N" and "program of N bytes" or "no program";
// "skip: " and the reason where the machine gives no mount namespace or loop
// device.
#include <fcntl.h>
#include <linux/types.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "tests/test_support.h"

namespace {

using testing_support::ReadFileOrEmpty;
using testing_support::Run;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::WriteFileOrDie;

constexpr unsigned long kExt4Shutdown = _IOR('X', 125, __u32);
constexpr __u32 kExt4GoingLogFlush = 0x1;

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

RunResult Losetup(const std::vector<std::string>& args) {
  RunOptions losetup;
  losetup.program = "/usr/sbin/losetup";
  losetup.args = args;
  return Run(losetup);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::cerr << "usage: power_cut_replace DISK MOUNT_POINT OLD_IMAGE NEW_IMAGE FOUND REPLACE_HELPER\n";
    return 2;
  }
  const std::string disk = argv[1], mnt = argv[2], old_image = argv[3], new_image = argv[4],
                    found = argv[5], helper = argv[6];
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
    std::cout << "skip: no mount namespace of its own\n";
    return 0;
  }
  RunResult attached = Losetup({"--find", "--show", disk});
  const std::string device = Trimmed(attached.out);
  if (attached.exit_status != 0 || device.empty()) {
    std::cout << "skip: no loop device can be made: " << attached.err << "\n";
    return 0;
  }
  struct Detach {
    std::string device;
    ~Detach() { Losetup({"-d", device}); }
  } detach{device};
  // Without the heuristic that writes a file's data out when it is renamed
  // over another, only the program's own syncs make its data durable.
  auto mount_disk = [&] {
    return mount(device.c_str(), mnt.c_str(), "ext4", 0, "noauto_da_alloc") == 0;
  };
  if (!mount_disk()) {
    std::cout << "mount failed\n";
    return 0;
  }
  const std::string program = mnt + "/zel-server";
  WriteFileOrDie(program, ReadFileOrEmpty(old_image));
  chmod(program.c_str(), 0755);
  int root = open(mnt.c_str(), O_RDONLY | O_DIRECTORY);
  syncfs(root);

  RunOptions replace;
  replace.program = helper;
  replace.args = {"replace", program, new_image};
  RunResult replaced = Run(replace);
  std::cout << "replacement status " << replaced.exit_status << "\n";
  __u32 flags = kExt4GoingLogFlush;
  if (ioctl(root, kExt4Shutdown, &flags) != 0) std::cout << "shutdown failed\n";
  close(root);
  umount(mnt.c_str());

  if (!mount_disk()) {
    std::cout << "mount after the shutdown failed\n";
    return 0;
  }
  struct stat st;
  if (lstat(program.c_str(), &st) == 0) {
    WriteFileOrDie(found, ReadFileOrEmpty(program));
    std::cout << "program of " << st.st_size << " bytes\n";
  } else {
    std::cout << "no program\n";
  }
  umount(mnt.c_str());
  return 0;
}
