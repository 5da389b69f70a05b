// Reads the process's umask with /proc/self/status hidden: in a mount
// namespace of its own, an empty file system is mounted over /proc. Prints
// whether the status file is still seen, each mask set with the mask read
// back, and the mask left in place afterwards; or "no mount namespace" with
// the reason when none can be had.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/os.h"

int main() {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
    printf("no mount namespace: %s\n", strerror(errno));
    return 0;
  }
  printf("status %s\n", access("/proc/self/status", F_OK) == 0 ? "shown" : "gone");
  for (mode_t mask : {0027, 0000, 0777}) {
    umask(mask);
    printf("%o %o\n", mask, platform::CurrentUmask());
  }
  umask(0027);
  printf("after %o\n", umask(0));
  // The real /proc again, for the leak check at the exit.
  umount("/proc");
  return 0;
}
