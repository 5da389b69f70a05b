// The logging helper: the one way in which the system writes its log lines.
//
// Init() is called once, on the main thread, before any other thread starts.
// Afterwards LogDebug, LogInfo, LogError and LogFatal may be called from any
// thread with any number of values:
//
//   LogError("Remove File Errr: ", err);
//
// Each call names the statement that made it ("file.cc:42") and writes one
// JSON line {"L":"ERROR","T":"2024-01-02T03:04:05.678+0100","M":"file.cc:42[...]"}
// to the rotating log file. Values of a line below the threshold are never
// turned into text. Before Init() (or with file logging off) the calls print
// console forms instead. LogFatal ends the process with status 1 after its
// line has been handed to the file.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "plinthkit/logginghelper/text_form.h"

namespace plinthkit::logginghelper {

enum class Level { kDebug, kInfo, kError, kFatal };

// Sets up logging: the folder of `path` is created (mode 0777), lines go to
// `path` when `file_logging` is on, rotated at `max_size_mb` MB, at most
// `max_backups` old files kept, none older than `max_age_days`. The threshold
// is debug level when `debug` is on, error level otherwise.
void Init(const std::string& path, bool file_logging, int max_backups, int max_size_mb,
          int max_age_days, bool debug);

// Writes the fatal form "YYYY/MM/DD hh:mm:ss message" (local time) to the
// error stream and ends the process with status 1.
[[noreturn]] void ExitWithFatalLine(std::string_view message);

namespace detail {

// "file.cc:42": the source file's name without folders, ":" and the line;
// "<???>:1" when the position is unknown.
std::string Position(const std::source_location& location);

// False when the line would be dropped by the threshold.
bool Enabled(Level level);

// Writes one line whose values are already in text form (no brackets); the
// position text is made from `location` only here, once the line is kept.
void Emit(Level level, const std::source_location& location, const std::string& values);

// Ends the process with status 1, as every fatal line does once written.
[[noreturn]] void EndAfterFatalLine();

// A dropped line costs the threshold check alone: neither the position nor
// the values are turned into text.
template <typename... Args>
void Log(Level level, const std::source_location& location, const Args&... args) {
  if (!Enabled(level)) return;
  std::string values;
  AppendValues(values, args...);
  Emit(level, location, values);
}

}  // namespace detail

// The four routines are class templates so that the calling statement's
// position can be taken after a pack of values; use them like functions.
template <typename... Args>
struct LogDebug {
  explicit LogDebug(const Args&... args,
                    std::source_location location = std::source_location::current()) {
    detail::Log(Level::kDebug, location, args...);
  }
};
template <typename... Args>
LogDebug(const Args&...) -> LogDebug<Args...>;

template <typename... Args>
struct LogInfo {
  explicit LogInfo(const Args&... args,
                   std::source_location location = std::source_location::current()) {
    detail::Log(Level::kInfo, location, args...);
  }
};
template <typename... Args>
LogInfo(const Args&...) -> LogInfo<Args...>;

template <typename... Args>
struct LogError {
  explicit LogError(const Args&... args,
                    std::source_location location = std::source_location::current()) {
    detail::Log(Level::kError, location, args...);
  }
};
template <typename... Args>
LogError(const Args&...) -> LogError<Args...>;

template <typename... Args>
struct LogFatal {
  // Does not return: the process ends with status 1.
  [[noreturn]] explicit LogFatal(const Args&... args,
                                 std::source_location location = std::source_location::current()) {
    detail::Log(Level::kFatal, location, args...);
    detail::EndAfterFatalLine();
  }
};
template <typename... Args>
LogFatal(const Args&...) -> LogFatal<Args...>;

// The text of one JSON log line (with its line feed), for the given parts.
// Exposed for tests; the routines above use it.
std::string EncodeLine(Level level, std::chrono::system_clock::time_point when,
                       std::string_view message);

// JSON string escaping as the log lines use it: invalid UTF-8 bytes become \ufffd.
void AppendEscaped(std::string& out, std::string_view text);

}  // namespace plinthkit::logginghelper
