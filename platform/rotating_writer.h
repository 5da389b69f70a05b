// RotatingWriter: an append-only log file that is moved aside when it would
// grow past its size limit.
//
// A rotated copy lies beside the file and is named after the UTC time of the
// rotation: "updater.log" becomes "updater-2024-01-02T03-04-05.678.log". A
// background thread prunes rotated copies beyond the newest `max_backups` and
// those older than `max_age_days`; it touches no other file.
//
// Write() may be called from any thread: each line is written with one system
// call under the writer's lock, so lines never interleave; rotation happens
// under the same lock. The file is opened at the first write, not when the
// writer is made. A new file is made with mode 0644 (its folder with 0744); a
// file made by rotation keeps the mode of the one it replaces.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

struct RotatingWriterOptions {
  std::string path;          // the log file
  int64_t max_bytes = 0;     // size limit of one file
  int max_backups = 0;       // rotated copies kept; 0 keeps all
  int max_age_days = 0;      // rotated copies older than this are removed; 0 keeps all
  // The clock used for rotated names and pruning; tests replace it.
  std::function<std::chrono::system_clock::time_point()> now;
};

class RotatingWriter {
 public:
  explicit RotatingWriter(RotatingWriterOptions options);
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Writes `line` whole, rotating first when needed. On failure the line is
  // lost and the error says why; the next call starts again from opening.
  Error Write(std::string_view line);

  // Runs one pruning pass on the calling thread (the background thread runs
  // the same pass after every opening and rotation).
  void PruneNow();

  // Waits until the background pruning has caught up with every wake-up so
  // far. For tests.
  void WaitForPruning();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The rotated copy's name for `path` at `when`: "dir/name-YYYY-MM-DDThh-mm-ss.mmm.ext".
std::string RotatedName(const std::string& path, std::chrono::system_clock::time_point when);

}  // namespace platform
