// A preloaded library that numbers the file-changing calls a program makes
// under one folder, and kills the program on entering one of them.
//
// The kill tables preload it (LD_PRELOAD) into zel-server. Every call that
// changes a file below KILL_TABLE_ROOT (an absolute, resolved path) counts as
// one step, across all threads, in the order the calls begin: an open for
// writing, creating or truncating; a write; a truncation; a flush (fsync,
// fdatasync, syncfs); a rename, link, removal or new folder. Files below
// KILL_TABLE_ROOT/logs/ (the program's own log) are left out. A step's path
// is relative to the root, with the six random letters of a staged file's
// name (".NAME.XXXXXX.tmp") written as "XXXXXX". With KILL_TABLE_RECORD set,
// each step is appended to that file as one line, "NUMBER CALL PATH". With
// KILL_TABLE_AT=N the process kills itself (SIGKILL) on entering the N-th
// step of those chosen, before the call runs: every step, those of the call
// KILL_TABLE_AT_CALL on the path KILL_TABLE_AT_PATH, or those whose path
// begins with KILL_TABLE_AT_PREFIX. With KILL_TABLE_CUT=1 the root's file
// system is shut down first, without flushing its journal, as a power cut
// would stop it.
//
// The library takes its settings once, when it is loaded, and removes them and
// itself from the environment, so that programs the process starts (the
// launcher) run as usual. It allocates nothing and writes its record with
// plain system calls, so it may be entered from any thread and from inside
// the allocator.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>

namespace {

char root[4096];
size_t root_size = 0;
int record_fd = -1;
long kill_at = 0;
char at_call[64];
char at_path[4096];
char at_prefix[4096];
bool cut = false;
std::atomic<long> steps{0};
std::atomic<long> chosen_steps{0};

void Setting(const char* name, char* into, size_t size) {
  const char* value = getenv(name);
  if (value != nullptr && strlen(value) < size) strcpy(into, value);
}

__attribute__((constructor)) void Load() {
  const char* r = getenv("KILL_TABLE_ROOT");
  if (r != nullptr && strlen(r) + 1 < sizeof root) {
    strcpy(root, r);
    root_size = strlen(root);
  }
  if (const char* at = getenv("KILL_TABLE_AT")) kill_at = strtol(at, nullptr, 10);
  Setting("KILL_TABLE_AT_CALL", at_call, sizeof at_call);
  Setting("KILL_TABLE_AT_PATH", at_path, sizeof at_path);
  Setting("KILL_TABLE_AT_PREFIX", at_prefix, sizeof at_prefix);
  cut = getenv("KILL_TABLE_CUT") != nullptr;
  if (const char* record = getenv("KILL_TABLE_RECORD")) {
    record_fd = static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, record, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  }
  unsetenv("KILL_TABLE_ROOT");
  unsetenv("KILL_TABLE_AT");
  unsetenv("KILL_TABLE_RECORD");
  unsetenv("KILL_TABLE_AT_CALL");
  unsetenv("KILL_TABLE_AT_PATH");
  unsetenv("KILL_TABLE_AT_PREFIX");
  unsetenv("KILL_TABLE_CUT");
  unsetenv("LD_PRELOAD");
}

// `path` as an absolute path without "." parts, into `out`; false when it
// cannot be told.
bool Absolute(int dirfd, const char* path, char* out, size_t size) {
  char joined[8192];
  if (path[0] == '/') {
    if (strlen(path) + 1 > sizeof joined) return false;
    strcpy(joined, path);
  } else {
    ssize_t n;
    if (dirfd == AT_FDCWD) {
      n = syscall(SYS_getcwd, joined, sizeof joined);
      if (n <= 0) return false;
      n = static_cast<ssize_t>(strlen(joined));
    } else {
      char link[64];
      snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
      n = syscall(SYS_readlinkat, AT_FDCWD, link, joined, sizeof joined - 1);
      if (n <= 0) return false;
    }
    if (static_cast<size_t>(n) + 1 + strlen(path) + 1 > sizeof joined) return false;
    joined[n] = '/';
    strcpy(joined + n + 1, path);
  }
  // Drops "/." parts and doubled slashes.
  size_t o = 0;
  for (size_t i = 0; joined[i] != '\0';) {
    if (joined[i] == '/' && (joined[i + 1] == '/' || joined[i + 1] == '\0')) {
      ++i;
      continue;
    }
    if (joined[i] == '/' && joined[i + 1] == '.' && (joined[i + 2] == '/' || joined[i + 2] == '\0')) {
      i += 2;
      continue;
    }
    if (o + 1 >= size) return false;
    out[o++] = joined[i++];
  }
  out[o] = '\0';
  return true;
}

bool FdPath(int fd, char* out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = syscall(SYS_readlinkat, AT_FDCWD, link, out, size - 1);
  if (n <= 0) return false;
  out[n] = '\0';
  return true;
}

// `path` with the random letters of a staged file's name as "XXXXXX".
void WithoutStagedLetters(char* path) {
  const char* slash = strrchr(path, '/');
  char* name = const_cast<char*>(slash == nullptr ? path : slash + 1);
  const size_t size = strlen(name);
  if (size >= 13 && name[0] == '.' && strcmp(name + size - 4, ".tmp") == 0 &&
      name[size - 11] == '.') {
    memcpy(name + size - 10, "XXXXXX", 6);
  }
}

bool Chosen(const char* call, const char* relative) {
  if (at_call[0] != '\0') return strcmp(call, at_call) == 0 && strcmp(relative, at_path) == 0;
  if (at_prefix[0] != '\0') return strncmp(relative, at_prefix, strlen(at_prefix)) == 0;
  return true;
}

// Counts the step when `absolute` lies below the root (and not in its logs),
// records it, and kills the process when it is the chosen one.
void Step(const char* call, const char* absolute) {
  if (root_size == 0) return;
  if (strncmp(absolute, root, root_size) != 0 || absolute[root_size] != '/') return;
  char relative[8192];
  if (strlen(absolute + root_size + 1) + 1 > sizeof relative) return;
  strcpy(relative, absolute + root_size + 1);
  if (strncmp(relative, "logs/", 5) == 0 || strcmp(relative, "logs") == 0) return;
  WithoutStagedLetters(relative);
  long number = steps.fetch_add(1) + 1;
  if (record_fd >= 0) {
    char line[8300];
    int n = snprintf(line, sizeof line, "%ld %s %s\n", number, call, relative);
    if (n > 0) syscall(SYS_write, record_fd, line, static_cast<size_t>(n));
  }
  if (kill_at == 0 || !Chosen(call, relative)) return;
  if (chosen_steps.fetch_add(1) + 1 != kill_at) return;
  if (cut) {
    int fd = static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, root, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    uint32_t flags = 0x2;  // no flush of the journal
    if (fd >= 0) syscall(SYS_ioctl, fd, _IOR('X', 125, uint32_t), &flags);
  }
  syscall(SYS_kill, getpid(), SIGKILL);
}

void PathStep(const char* call, int dirfd, const char* path) {
  char absolute[8192];
  if (root_size != 0 && path != nullptr && Absolute(dirfd, path, absolute, sizeof absolute)) {
    Step(call, absolute);
  }
}

void FdStep(const char* call, int fd) {
  char absolute[8192];
  if (root_size != 0 && FdPath(fd, absolute, sizeof absolute)) Step(call, absolute);
}

bool Changes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

#define ZEL_MODE_ARG()                                     \
  mode_t mode = 0;                                         \
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) { \
    va_list args;                                          \
    va_start(args, flags);                                 \
    mode = va_arg(args, mode_t);                           \
    va_end(args);                                          \
  }

extern "C" {

int open(const char* path, int flags, ...) {
  ZEL_MODE_ARG();
  if (Changes(flags)) PathStep("open", AT_FDCWD, path);
  static auto next = Next<int (*)(const char*, int, ...)>("open");
  return next(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  ZEL_MODE_ARG();
  if (Changes(flags)) PathStep("open", AT_FDCWD, path);
  static auto next = Next<int (*)(const char*, int, ...)>("open64");
  return next(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  ZEL_MODE_ARG();
  if (Changes(flags)) PathStep("open", dirfd, path);
  static auto next = Next<int (*)(int, const char*, int, ...)>("openat");
  return next(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  ZEL_MODE_ARG();
  if (Changes(flags)) PathStep("open", dirfd, path);
  static auto next = Next<int (*)(int, const char*, int, ...)>("openat64");
  return next(dirfd, path, flags, mode);
}

int creat(const char* path, mode_t mode) {
  PathStep("open", AT_FDCWD, path);
  static auto next = Next<int (*)(const char*, mode_t)>("creat");
  return next(path, mode);
}

ssize_t write(int fd, const void* data, size_t size) {
  FdStep("write", fd);
  static auto next = Next<ssize_t (*)(int, const void*, size_t)>("write");
  return next(fd, data, size);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  FdStep("write", fd);
  static auto next = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  return next(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
  FdStep("write", fd);
  static auto next = Next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  return next(fd, data, size, offset);
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  FdStep("write", fd);
  static auto next = Next<ssize_t (*)(int, const struct iovec*, int)>("writev");
  return next(fd, iov, count);
}

ssize_t copy_file_range(int in, off64_t* in_offset, int out, off64_t* out_offset, size_t size,
                        unsigned int flags) {
  FdStep("write", out);
  static auto next =
      Next<ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned int)>("copy_file_range");
  return next(in, in_offset, out, out_offset, size, flags);
}

int ftruncate(int fd, off_t length) {
  FdStep("ftruncate", fd);
  static auto next = Next<int (*)(int, off_t)>("ftruncate");
  return next(fd, length);
}

int ftruncate64(int fd, off64_t length) {
  FdStep("ftruncate", fd);
  static auto next = Next<int (*)(int, off64_t)>("ftruncate64");
  return next(fd, length);
}

int fsync(int fd) {
  FdStep("fsync", fd);
  static auto next = Next<int (*)(int)>("fsync");
  return next(fd);
}

int fdatasync(int fd) {
  FdStep("fsync", fd);
  static auto next = Next<int (*)(int)>("fdatasync");
  return next(fd);
}

int syncfs(int fd) {
  FdStep("syncfs", fd);
  static auto next = Next<int (*)(int)>("syncfs");
  return next(fd);
}

int rename(const char* from, const char* to) {
  PathStep("rename", AT_FDCWD, to);
  static auto next = Next<int (*)(const char*, const char*)>("rename");
  return next(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  PathStep("rename", to_dir, to);
  static auto next = Next<int (*)(int, const char*, int, const char*)>("renameat");
  return next(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  PathStep("rename", to_dir, to);
  static auto next =
      Next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  return next(from_dir, from, to_dir, to, flags);
}

int link(const char* from, const char* to) {
  PathStep("link", AT_FDCWD, to);
  static auto next = Next<int (*)(const char*, const char*)>("link");
  return next(from, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  PathStep("link", to_dir, to);
  static auto next = Next<int (*)(int, const char*, int, const char*, int)>("linkat");
  return next(from_dir, from, to_dir, to, flags);
}

int unlink(const char* path) {
  PathStep("unlink", AT_FDCWD, path);
  static auto next = Next<int (*)(const char*)>("unlink");
  return next(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
  PathStep("unlink", dirfd, path);
  static auto next = Next<int (*)(int, const char*, int)>("unlinkat");
  return next(dirfd, path, flags);
}

int remove(const char* path) {
  PathStep("unlink", AT_FDCWD, path);
  static auto next = Next<int (*)(const char*)>("remove");
  return next(path);
}

int rmdir(const char* path) {
  PathStep("rmdir", AT_FDCWD, path);
  static auto next = Next<int (*)(const char*)>("rmdir");
  return next(path);
}

int mkdir(const char* path, mode_t mode) {
  PathStep("mkdir", AT_FDCWD, path);
  static auto next = Next<int (*)(const char*, mode_t)>("mkdir");
  return next(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  PathStep("mkdir", dirfd, path);
  static auto next = Next<int (*)(int, const char*, mode_t)>("mkdirat");
  return next(dirfd, path, mode);
}

}  // extern "C"
