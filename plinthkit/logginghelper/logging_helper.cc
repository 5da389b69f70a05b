/*
 * Formats and writes the log lines the header declares: a call that passes the threshold reaches
 * Emit, which builds the "file.cc:42" position and either prints a console form or encodes one
 * JSON line and hands it to the rotating writer. Init sets the three globals below, which are then
 * read without locks, so it must finish before other threads log. Fatal lines end in
 * EndAfterFatalLine on both paths, which flushes the streams and exits with status 1.
 */
#include "plinthkit/logginghelper/logging_helper.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/civil_time.h"
#include "platform/rotating_writer.h"
#include "platform/unicode.h"

namespace plinthkit::logginghelper {
namespace {

using Clock = std::chrono::system_clock;

// Written once by Init() on the main thread before other threads exist.
bool file_logging = false;
// Until Init runs, file logging is off, and then every level is enabled whatever this value is.
Level threshold = Level::kError;
// Init replaces an earlier writer; the one it makes stays for the rest of the run.
platform::RotatingWriter* writer = nullptr;  // lives for the whole run

const char* LevelText(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kError:
      return "ERROR";
    case Level::kFatal:
      return "FATAL";
  }
  // Reached only for a value outside the four enumerators.
  return "";
}

// Write failures go straight to stderr and are flushed at once, since the log file cannot take
// them; the caller carries on.
void ReportWriteError(Clock::time_point when, const Error& err) {
  std::string report = TimeForm(when) + " write error: " + err.message() + "\n";
  fwrite(report.data(), 1, report.size(), stderr);
  fflush(stderr);
}

void PrintConsoleForm(Level level, const std::string& position, const std::string& values) {
  std::string out;
  switch (level) {
    case Level::kDebug:
    case Level::kInfo:
      // Two spaces lie between "-" and the position: " DEBUG -  a.cc:1 [a 1]".
      out = std::string(" ") + LevelText(level) + " - " + " " + position + " [" + values + "]\n";
      break;
    case Level::kError:
      out = "\n ERROR - \n " + position + " \n[" + values + "]\n\n";
      break;
    case Level::kFatal:
      // ExitWithFatalLine does not return, so a fatal line never reaches the write to stdout
      // below.
      ExitWithFatalLine("[" + values + "]");
  }
  fwrite(out.data(), 1, out.size(), stdout);
  fflush(stdout);
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr platform::EscapeForm kLogLineForm = {.short_escapes = "\"\"\\\\\nn\rr\tt"};
  platform::AppendEscapedUtf8(out, text, kLogLineForm);
}

std::string EncodeLine(Level level, Clock::time_point when, std::string_view message) {
  platform::CivilTime t = platform::LocalCivilTime(when);
  char stamp[64];
  // Milliseconds are cut, not rounded: 678999 microseconds give ".678".
  int n = snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", t.year, t.month,
                   t.day, t.hour, t.minute, t.second, static_cast<int>(t.nanosecond / 1000000));
  std::string line;
  line.reserve(message.size() + 64);
  line += "{\"L\":\"";
  line += LevelText(level);
  line += "\",\"T\":\"";
  line.append(stamp, static_cast<size_t>(n));
  // A zero offset is written "Z"; others as sign, hours and minutes, so 19800 seconds appear as
  // "+0530".
  if (t.offset_seconds == 0) {
    line += 'Z';
  } else {
    AppendZoneOffset(line, t.offset_seconds);
  }
  line += "\",\"M\":\"";
  AppendEscaped(line, message);
  line += "\"}\n";
  return line;
}

void Init(const std::string& path, bool file_logging_on, int max_backups, int max_size_mb,
          int max_age_days, bool debug) {
  std::error_code ignored;
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (!folder.empty()) {
    // A failure to create the folder is ignored here; it shows up later as a write error reported
    // on stderr.
    std::filesystem::create_directories(folder, ignored);
  }
  file_logging = file_logging_on;
  platform::RotatingWriterOptions options;
  options.path = path;
  // Widened before multiplying so large sizes cannot overflow int: 4096 MB is 4294967296 bytes.
  options.max_bytes = static_cast<int64_t>(max_size_mb) * 1048576;
  options.max_backups = max_backups;
  options.max_age_days = max_age_days;
  delete writer;
  writer = new platform::RotatingWriter(std::move(options));
  threshold = debug ? Level::kDebug : Level::kError;
}

void ExitWithFatalLine(std::string_view message) {
  platform::CivilTime t = platform::LocalCivilTime(Clock::now());
  char stamp[64];
  // The stamp ends in a space, so 20 characters come before the message.
  snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.year, t.month, t.day, t.hour,
           t.minute, t.second);
  std::string line = stamp;
  line += message;
  line += '\n';
  fwrite(line.data(), 1, line.size(), stderr);
  detail::EndAfterFatalLine();
}

namespace detail {

std::string Position(const std::source_location& location) {
  std::string_view file = location.file_name() ? location.file_name() : "";
  if (file.empty() || location.line() == 0) return "<\?\?\?>:1";
  size_t slash = file.rfind('/');
  // Only "/" counts as a folder separator here; a name holding "\\" stays whole.
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return std::string(file) + ":" + std::to_string(location.line());
}

// With file logging off nothing is dropped, so the console shows every level.
bool Enabled(Level level) { return !file_logging || level >= threshold; }

void Emit(Level level, const std::source_location& location, const std::string& values) {
  const std::string position = Position(location);
  // Without file logging or before a writer exists, the console form is used, which for a fatal
  // line exits there.
  if (!file_logging || writer == nullptr) {
    PrintConsoleForm(level, position, values);
    return;
  }
  Clock::time_point now = Clock::now();
  std::string message = position + "[" + values + "]";
  Error err = writer->Write(EncodeLine(level, now, message));
  // A failed write is reported and logging goes on; a fatal line still ends the process next, even
  // when its line was lost.
  if (!err.ok()) ReportWriteError(now, err);
  if (level == Level::kFatal) EndAfterFatalLine();
}

void EndAfterFatalLine() {
  // Every stream is flushed first because _Exit skips atexit handlers and static destructors, so
  // unflushed stdio buffers would be lost.
  std::fflush(nullptr);
  _Exit(1);
}

}  // namespace detail
}  // namespace plinthkit::logginghelper
