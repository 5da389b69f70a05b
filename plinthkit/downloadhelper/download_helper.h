// Download helper: fetches one file over HTTP or HTTPS into a local path and
// keeps the previous copy safe until a new copy has arrived whole.
//
// DownloadFile adds a cache-busting query ("tarnCacheBurst", one nanosecond
// count per call), sends the token as the "Authorization" header unless it is
// "NA", and makes up to `attempts` attempts 200 ms apart. Before each attempt
// the previous file moves to its backup path beside it ("app.gz" becomes
// "app_backup.gz"); after a failed attempt whatever arrived is deleted and the
// backup comes back; after the successful one the backup is deleted and the
// file takes the server's "Last-Modified" time. A 200 or 206 answer of at most
// 36 bytes with the update server's not-found checksum counts as a failed
// attempt. After the last failed attempt the error is always "File not found
// on cloud".
//
// An attempt that stalls (less than 1 byte a second for 30 s, or no
// connection within 30 s), that averages less than 1 KiB a second over a
// minute, or whose body goes past the caller's bound counts as failed, so
// that no server can hold a caller for ever or fill its disk.
//
// Calls run on the caller's thread and share nothing; two calls must not use
// the same destination at the same time (they would share its backup).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/download_client.h"
#include "plinthkit/error.h"

namespace plinthkit::downloadhelper {

// XXH64 of the update server's short answer for a file that it lacks.
inline constexpr uint64_t kNotFoundBodyChecksum = 6273839363813614546ull;

// What tests may change about a call; the defaults are the system's.
struct DownloadOptions {
  platform::DownloadLimits limits;
  uint64_t not_found_checksum = kNotFoundBodyChecksum;
  // Sleeps for the pause after a failed attempt; empty: the real sleep.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The defaults, with the body bounded at `max_bytes`.
inline DownloadOptions BoundedDownload(uint64_t max_bytes) {
  DownloadOptions options;
  options.limits.max_bytes = max_bytes;
  return options;
}

struct DownloadResult {
  bool success = false;
  Error err;
};

DownloadResult DownloadFile(const std::string& source_url, const std::string& destination_path,
                            const std::string& token, int attempts);
DownloadResult DownloadFile(const std::string& source_url, const std::string& destination_path,
                            const std::string& token, int attempts, const DownloadOptions& options);

// Moves an existing file at `path` to its backup path (replacing a file
// there); a missing file is no error.
Error BackupFile(const std::string& path);

// Deletes the file at `path` when present and moves its backup back to `path`
// when the backup exists.
Error RestoreBackup(const std::string& path);

// Deletes the backup of `path` when it exists.
Error DeleteBackup(const std::string& path);

// The backup path of `path` (which uses "/" only): in the same folder, the
// name's base, "_backup", then its extension ("a/app.tar.gz" gives
// "a/app.tar_backup.gz"; every occurrence of the extension leaves the base).
std::string BackupPath(const std::string& path);

}  // namespace plinthkit::downloadhelper
