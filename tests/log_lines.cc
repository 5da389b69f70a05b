/*
 * Starts logging into a file and reads the file back for checks. Each line of the file is parsed
 * as a JSON object whose "L" field gives the level and whose "M" field holds a message shaped as
 * position[values]. ReadLogLines splits every line into a LogLine, and LoggedValues keeps the
 * values of one level in file order.
 */
#include "tests/log_lines.h"

#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "plinthkit/logginghelper/logging_helper.h"
#include "tests/test_support.h"

namespace testing_support {

void LogToFile(const std::string& path) {
  plinthkit::logginghelper::Init(path, true, 0, 100, 0, true);
}

std::vector<LogLine> ReadLogLines(const std::string& path) {
  std::vector<LogLine> lines;
  std::istringstream in(ReadFileOrEmpty(path));
  std::string text;
  while (std::getline(in, text)) {
    // parse throws on a line that is not JSON, so a damaged file ends the read with an exception
    // rather than skipping that line.
    nlohmann::json line = nlohmann::json::parse(text);
    std::string message = line.at("M").get<std::string>();
    size_t open = message.find('[');
    if (open == std::string::npos || !message.ends_with(']')) {
      throw std::runtime_error("log message without values: " + message);
    }
    // The first '[' splits the message, and the length size - open - 2 drops both brackets:
    // "file.cc:42[a b]" (size 15, open 10) gives "file.cc:42" and substr(11, 3) = "a b".
    lines.push_back({line.at("L").get<std::string>(), message.substr(0, open),
                     message.substr(open + 1, message.size() - open - 2)});
  }
  return lines;
}

std::vector<std::string> LoggedValues(const std::string& path, const std::string& level) {
  std::vector<std::string> values;
  for (const LogLine& line : ReadLogLines(path)) {
    if (line.level == level) values.push_back(line.values);
  }
  return values;
}

}  // namespace testing_support
