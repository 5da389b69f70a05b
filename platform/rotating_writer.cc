/*
 * Implements the rotating log writer. Write opens the file lazily, rotates by renaming the full
 * file to a name holding the UTC time and opening a fresh one, and appends each line whole. All
 * state lives in a shared State so a detached pruning thread can keep it alive after the writer is
 * gone. One mutex guards the open descriptor and its size; a second guards the pruning counters:
 * WakePruning raises prune_requested and the thread runs Prune until prune_done catches up. Prune
 * finds rotated copies by parsing the time in their names and deletes those beyond the count or
 * age limit.
 */
#include "platform/rotating_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/civil_time.h"

namespace platform {
namespace {

using Clock = std::chrono::system_clock;

// For "logs/updater.log" this holds dir "logs", prefix "updater-" and ext ".log"; the rotated name
// is dir, prefix, time stamp and ext joined.
struct PathParts {
  std::string dir;     // "" when the path has no folder part
  std::string prefix;  // file name without extension, then "-"
  std::string ext;     // ".log"
};

// The last dot of the file name starts the extension, so "app.tar.gz" gives prefix "app.tar-" and
// ext ".gz"; a name without a dot gets an empty ext.
PathParts SplitPath(const std::string& path) {
  PathParts parts;
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // A slash at position 0 keeps dir as "/" so a file in the root folder does not look like one
  // with no folder part.
  if (slash != std::string::npos) parts.dir = path.substr(0, slash == 0 ? 1 : slash);
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) dot = name.size();
  parts.prefix = name.substr(0, dot) + "-";
  parts.ext = name.substr(dot);
  return parts;
}

// Avoids a doubled slash when dir is "/".
std::string JoinDir(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Creates `dir` and its missing parents with `mode`.
int MakeDirs(const std::string& dir, mode_t mode) {
  // An empty dir means the current folder, which needs no making.
  if (dir.empty()) return 0;
  struct stat st;
  // An existing entry that is not a folder is reported as ENOTDIR; errors come back as errno
  // values, 0 meaning success.
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  size_t slash = dir.find_last_of('/');
  // slash > 0 stops the recursion at the root, so "/a" does not recurse on an empty string.
  if (slash != std::string::npos && slash > 0) {
    int err = MakeDirs(dir.substr(0, slash), mode);
    if (err != 0) return err;
  }
  // EEXIST counts as success because the folder may appear between the stat and the mkdir.
  if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return errno;
  return 0;
}

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysIn(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Only called with a month from 1 to 12; the check before it in ParseRotatedTime short-circuits
  // otherwise.
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Parses "YYYY-MM-DDThh-mm-ss.mmm" as UTC; false when it is not such a time.
bool ParseRotatedTime(std::string_view text, Clock::time_point* out) {
  // Each 'd' stands for one digit; every other character must match exactly.
  static constexpr std::string_view kLayout = "dddd-dd-ddTdd-dd-dd.ddd";
  // The length check comes first so every index below stays inside text.
  if (text.size() != kLayout.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (kLayout[i] == 'd' ? (text[i] < '0' || text[i] > '9') : text[i] != kLayout[i]) return false;
  }
  auto number = [&](size_t at, size_t len) {
    int value = 0;
    for (size_t i = at; i < at + len; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  int hour = number(11, 2), minute = number(14, 2), second = number(17, 2), milli = number(20, 3);
  // Rejects dates that do not exist, such as month 13 or 29 February in a year that is not leap.
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month)) return false;
  if (hour > 23 || minute > 59 || second > 59) return false;
  // timegm reads the fields as UTC, so the local time zone never shifts the parsed time; the
  // zeroed struct leaves no stale fields.
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  *out = Clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(milli);
  return true;
}

}  // namespace

// Milliseconds are truncated, not rounded: 23:59:59.999999 becomes "23-59-59.999".
std::string RotatedName(const std::string& path, Clock::time_point when) {
  PathParts parts = SplitPath(path);
  CivilTime t = UtcCivilTime(when);
  char stamp[64];
  snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", t.year, t.month, t.day,
           t.hour, t.minute, t.second, static_cast<int>(t.nanosecond / 1000000));
  return JoinDir(parts.dir, parts.prefix + stamp + parts.ext);
}

// Shared between the writer and the pruning thread; the thread holds its own shared_ptr to it.
struct RotatingWriter::State {
  RotatingWriterOptions options;
  PathParts parts;

  std::mutex mutex;  // guards fd and size
  int fd = -1;
  int64_t size = 0;

  std::mutex prune_mutex;  // guards the counters below
  std::condition_variable prune_cv;
  uint64_t prune_requested = 0;
  uint64_t prune_done = 0;
  bool prune_thread_started = false;
  bool stopping = false;

  // options.now, when set, replaces the system clock for both rotated names and the age cutoff.
  Clock::time_point Now() const { return options.now ? options.now() : Clock::now(); }

  Error OpenExistingOrNew(int64_t write_len);
  Error OpenNew();
  Error Rotate();
  void WakePruning();
  void Prune();
};

// Moves any existing file aside under its rotated name, keeping its permission bits for the new
// file, then creates an empty file. If the rename fails nothing is opened and fd stays -1, so the
// next Write starts over from OpenExistingOrNew.
Error RotatingWriter::State::OpenNew() {
  const std::string& path = options.path;
  int err = MakeDirs(SplitPath(path).dir, 0744);
  if (err != 0) {
    return Error("can't make directories for new logfile: " +
                 OsError("mkdir", SplitPath(path).dir, err).message());
  }
  mode_t mode = 0644;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    // Only the permission bits are kept; with no old file the mode stays 0644.
    mode = st.st_mode & 07777;
    std::string rotated = RotatedName(path, Now());
    if (rename(path.c_str(), rotated.c_str()) != 0) {
      return Error("can't rename log file: " + OsError("rename", path, errno).message());
    }
  }
  // O_APPEND makes every write land at the current end of the file.
  int new_fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (new_fd < 0) return Error("can't open new logfile: " + OsError("open", path, errno).message());
  // The creation mask may have narrowed the mode; a rotated file keeps the old one.
  fchmod(new_fd, mode);
  // Size restarts at zero since the file was just created or truncated.
  fd = new_fd;
  size = 0;
  return Error();
}

// Runs when fd is -1: at the first Write or after a failure. It wakes pruning on every call, even
// one that then fails. Here the rotate test is >=: with a limit of 100 and a 20-byte line, an
// existing 80-byte file is rotated and a 79-byte one is appended to.
Error RotatingWriter::State::OpenExistingOrNew(int64_t write_len) {
  WakePruning();
  const std::string& path = options.path;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return Error("error getting log file info: " + OsError("stat", path, errno).message());
  }
  // Rotate finds fd already at -1 and goes straight to OpenNew.
  if (st.st_size + write_len >= options.max_bytes) return Rotate();
  int existing = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (existing < 0) return OpenNew();  // an unopenable old file is moved aside
  fd = existing;
  size = st.st_size;
  return Error();
}

// fd becomes -1 before the close result is checked, so a failed close is never retried on the same
// descriptor and the next Write reopens.
Error RotatingWriter::State::Rotate() {
  if (fd >= 0) {
    int closed = close(fd);
    fd = -1;
    if (closed != 0) return OsError("close", options.path, errno);
  }
  Error err = OpenNew();
  if (!err.ok()) return err;
  // Pruning is woken only once the new file is in place.
  WakePruning();
  return Error();
}

// With both limits at zero no pruning thread is ever started, so nothing is counted. Several
// wake-ups before the thread runs are served by one pass, since it only compares done with
// requested.
void RotatingWriter::State::WakePruning() {
  if (options.max_backups == 0 && options.max_age_days == 0) return;
  std::lock_guard<std::mutex> lock(prune_mutex);
  ++prune_requested;
  prune_cv.notify_all();
}

// Counts as a copy only a regular file (lstat, so links and folders are skipped) named prefix, a
// parseable time, then ext or ext plus ".gz". Copies past the newest max_backups are deleted, then
// the survivors strictly older than the age cutoff. unlink failures are ignored.
void RotatingWriter::State::Prune() {
  struct Copy {
    Clock::time_point when;
    std::string name;
  };
  std::string dir = parts.dir.empty() ? "." : parts.dir;
  std::vector<Copy> copies;
  DIR* listing = opendir(dir.c_str());
  // An unreadable folder means no pruning this pass, with no error.
  if (listing == nullptr) return;
  while (struct dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    struct stat st;
    if (lstat(JoinDir(dir, name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (name.compare(0, parts.prefix.size(), parts.prefix) != 0) continue;
    // The plain extension is tried before the ".gz" one; break keeps a name from being added
    // twice.
    for (const std::string& ext : {parts.ext, parts.ext + ".gz"}) {
      // Guards the substring arithmetic below against names shorter than prefix plus extension.
      if (name.size() < parts.prefix.size() + ext.size()) continue;
      if (name.compare(name.size() - ext.size(), ext.size(), ext) != 0) continue;
      std::string_view stamp(name);
      stamp = stamp.substr(parts.prefix.size(), name.size() - parts.prefix.size() - ext.size());
      Clock::time_point when;
      if (ParseRotatedTime(stamp, &when)) {
        copies.push_back({when, name});
        break;
      }
    }
  }
  closedir(listing);
  // Newest first; copies of the same time in name order.
  std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) {
    // The name tie-break makes the order, and so the choice of deleted copies, deterministic.
    return a.when != b.when ? a.when > b.when : a.name < b.name;
  });
  std::vector<Copy> kept;
  for (size_t i = 0; i < copies.size(); ++i) {
    // max_backups 0 keeps every copy at this step.
    if (options.max_backups > 0 && i >= static_cast<size_t>(options.max_backups)) {
      unlink(JoinDir(dir, copies[i].name).c_str());
    } else {
      kept.push_back(copies[i]);
    }
  }
  if (options.max_age_days > 0) {
    // With max_age_days 100, a copy stamped exactly 100 days before now equals the cutoff and is
    // kept; one millisecond older is deleted.
    Clock::time_point cutoff = Now() - std::chrono::hours(24) * options.max_age_days;
    for (const Copy& copy : kept) {
      if (copy.when < cutoff) unlink(JoinDir(dir, copy.name).c_str());
    }
  }
}

// Touches no file; the first Write opens it.
RotatingWriter::RotatingWriter(RotatingWriterOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  state_->parts = SplitPath(state_->options.path);
}

// stopping wakes the pruning thread and any WaitForPruning caller; a pass already running
// finishes, then the thread sees stopping and exits. The file is closed under the write lock so no
// Write is mid-call on it.
RotatingWriter::~RotatingWriter() {
  {
    std::lock_guard<std::mutex> lock(state_->prune_mutex);
    state_->stopping = true;
    state_->prune_cv.notify_all();
  }
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->fd >= 0) close(state_->fd);
  state_->fd = -1;
}

// The pruning thread is started at most once, at the first Write with a limit set, under
// prune_mutex. The line is then checked, the file opened or rotated and written, all under the
// write lock.
Error RotatingWriter::Write(std::string_view line) {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.prune_mutex);
    if (!s.prune_thread_started && (s.options.max_backups > 0 || s.options.max_age_days > 0)) {
      s.prune_thread_started = true;
      // The thread shares the state, so it may outlive the writer safely.
      std::thread([state = state_] {
        std::unique_lock<std::mutex> lock(state->prune_mutex);
        while (true) {
          state->prune_cv.wait(lock, [&] {
            return state->stopping || state->prune_done < state->prune_requested;
          });
          if (state->stopping) return;
          // Wake-ups that arrive during the pass raise prune_requested above target, so the loop
          // makes another pass.
          uint64_t target = state->prune_requested;
          // The counter lock is released while pruning so that WakePruning, called under the write
          // lock, does not wait for a whole pass.
          lock.unlock();
          state->Prune();
          lock.lock();
          state->prune_done = target;
          state->prune_cv.notify_all();
        }
      }).detach();
    }
  }

  std::lock_guard<std::mutex> lock(s.mutex);
  int64_t len = static_cast<int64_t>(line.size());
  // A line longer than the limit is refused before any file is opened: with a limit of 10, 11
  // bytes fail and 10 bytes are accepted.
  if (len > s.options.max_bytes) {
    return Error("write length " + std::to_string(len) + " exceeds maximum file size " +
                 std::to_string(s.options.max_bytes));
  }
  if (s.fd < 0) {
    Error err = s.OpenExistingOrNew(len);
    if (!err.ok()) return err;
  }
  // Strictly greater: with a limit of 100, 60 plus 40 bytes fill the file exactly, and a further
  // 2-byte line rotates first.
  if (s.size + len > s.options.max_bytes) {
    Error err = s.Rotate();
    if (!err.ok()) return err;
  }
  // A line goes in whole or not at all: a write cut short (a full disk)
  // is taken back, so the file stays one JSON object per line.
  size_t done = 0;
  while (done < line.size()) {
    ssize_t written = write(s.fd, line.data() + done, line.size() - done);
    // A write interrupted by a signal before writing anything is simply repeated.
    if (written < 0 && errno == EINTR) continue;
    // A zero-byte write is reported as EIO, since it would otherwise loop forever.
    if (written <= 0) {
      Error err = OsError("write", s.options.path, written < 0 ? errno : EIO);
      // Cuts the file back to its size before this line; s.size is unchanged, so the next line
      // follows the last whole one. The truncate's own result is ignored.
      if (done > 0) (void)!ftruncate(s.fd, s.size);
      return err;
    }
    done += static_cast<size_t>(written);
  }
  s.size += static_cast<int64_t>(done);
  return Error();
}

// Works even when both limits are zero; it then lists the folder and removes nothing.
void RotatingWriter::PruneNow() { state_->Prune(); }

void RotatingWriter::WaitForPruning() {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.prune_mutex);
  // The target is read before the started check, so it covers every wake-up made before this call.
  uint64_t target = s.prune_requested;
  if (!s.prune_thread_started) return;
  s.prune_cv.wait(lock, [&] { return s.stopping || s.prune_done >= target; });
}

}  // namespace platform
