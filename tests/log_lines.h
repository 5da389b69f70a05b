// Reading back the log file in tests: start debug-level logging into a file,
// then take the lines apart into level, position and values.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

struct LogLine {
  std::string level;     // "DEBUG", "INFO", "ERROR", "FATAL"
  std::string position;  // "file.cc:42"
  std::string values;    // the call's values in text form, between the brackets
};

// Sends every log line, debug level included, to `path`.
void LogToFile(const std::string& path);

// The lines of the log file at `path` (none when it is missing).
std::vector<LogLine> ReadLogLines(const std::string& path);

// The values of the lines at `level`, in file order.
std::vector<std::string> LoggedValues(const std::string& path, const std::string& level);

}  // namespace testing_support
