/*
 * Tests the logging helper two ways: EncodeLine, AppendEscaped and Position are called directly
 * under a chosen time zone, while the Log routines run in the separate log_routines program,
 * because Init sets process-wide state and LogFatal ends the process. Expected positions come from
 * "// at: NAME" markers in that program's source, so it can change without renumbering here, and
 * its log file is compared line by line with the times blanked out.
 */
#include "plinthkit/logginghelper/logging_helper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "tests/test_support.h"

namespace plinthkit::logginghelper {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;
using testing_support::MatchesLayout;
using testing_support::ReadFileOrEmpty;
using testing_support::RunResult;
using testing_support::ScopedTempDir;
using testing_support::ScopedTimeZone;

// The log file's lines with the time member blanked out ("T":"-"), after
// checking that every time has the line layout in UTC.
std::vector<std::string> LinesWithoutTime(const std::string& content) {
  static constexpr std::string_view kTimeMember = R"("T":")";
  static constexpr std::string_view kTimeLayout = "####-##-##T##:##:##.###Z";
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    // A last line without its line feed is kept as a marked entry, so a line cut off mid-write
    // fails the comparison instead of vanishing.
    if (end == std::string::npos) {
      lines.push_back("unterminated: " + content.substr(start));
      break;
    }
    std::string line = content.substr(start, end - start);
    size_t at = line.find(kTimeMember);
    // The time must follow the UTC layout ending in "Z", so the routines' lines are expected with
    // a zero offset; anything else is flagged as a bad time.
    if (at == std::string::npos ||
        !MatchesLayout(std::string_view(line).substr(at + kTimeMember.size(), kTimeLayout.size()),
                       kTimeLayout)) {
      lines.push_back("bad time: " + line);
    } else {
      // One '-' by count: replacing with the text "-" trips GCC 12's -Wrestrict.
      lines.push_back(line.replace(at + kTimeMember.size(), kTimeLayout.size(), 1, '-'));
    }
    start = end + 1;
  }
  return lines;
}

// True when `report` is the stderr report of a write failure: a time in the
// default text form (UTC) and " write error: " followed by `text`.
bool IsWriteErrorReport(std::string_view report, const std::string& text) {
  // Before this tail comes "YYYY-MM-DD hh:mm:ss" with an optional fraction of at least one digit:
  // a report with ":05.5 +0000 UTC write error: " passes, one with ":05. +0000" does not.
  const std::string tail = " +0000 UTC write error: " + text + "\n";
  if (report.size() < tail.size() || report.substr(report.size() - tail.size()) != tail) {
    return false;
  }
  std::string_view time = report.substr(0, report.size() - tail.size());
  // 19 is the length of the date and time without a fraction.
  if (time.size() < 19 || !MatchesLayout(time.substr(0, 19), "####-##-## ##:##:##")) return false;
  time.remove_prefix(19);
  // Whole seconds carry no fraction.
  if (time.empty()) return true;
  return time.size() >= 2 && time[0] == '.' &&
         MatchesLayout(time.substr(1), std::string(time.size() - 1, '#'));
}

// A file line as log_routines.cc writes it at `line`, with the time already blanked as
// LinesWithoutTime does.
std::string Line(const char* level, int line, const std::string& values) {
  return std::string(R"({"L":")") + level + R"(","T":"-","M":"log_routines.cc:)" +
         std::to_string(line) + "[" + values + "]\"}";
}

// The line of tests/programs/log_routines.cc that carries "// at: NAME".
int At(const std::string& name) {
  // The source is read when the test runs, so the marker lines follow any edit of the program.
  std::istringstream source(ReadFileOrEmpty(ZEL_SOURCE_DIR "/tests/programs/log_routines.cc"));
  std::string text;
  for (int line = 1; std::getline(source, text); ++line) {
    if (text.ends_with("// at: " + name)) return line;
  }
  ADD_FAILURE() << "no call marked " << name;
  return 0;
}

TEST(EncodeLine, MembersInOrderWithLocalTimeAndZone) {
  // The zone is switched per case, so one instant shows its local time and offset: 03:04:05 UTC
  // becomes 22:04:05 the day before at -0500 and 08:34:05 at +0530.
  const auto at = sys_days(2024y / January / 2) + 3h + 4min + 5s;
  struct Case {
    const char* zone;
    system_clock::time_point when;
    const char* time;
  } cases[] = {
      {"UTC", at + 678999us, "2024-01-02T03:04:05.678Z"},  // truncated, not rounded
      {"UTC", at, "2024-01-02T03:04:05.000Z"},
      {"Europe/London", at + 1ms, "2024-01-02T03:04:05.001Z"},
      {"Europe/London", sys_days(2024y / July / 1), "2024-07-01T01:00:00.000+0100"},
      {"Asia/Kolkata", at + 999ms, "2024-01-02T08:34:05.999+0530"},
      {"America/New_York", at, "2024-01-01T22:04:05.000-0500"},
      {"America/New_York", sys_days(2024y / July / 1), "2024-06-30T20:00:00.000-0400"},
      {"America/St_Johns", at, "2024-01-01T23:34:05.000-0330"},
      {"UTC", sys_days(1970y / January / 1) - 1500us, "1969-12-31T23:59:59.998Z"},
  };
  // London in winter has a zero offset and so also ends in "Z", while its summer time gives +0100;
  // 1.5 ms before the epoch expects ".998", so the milliseconds are counted down to the earlier
  // whole millisecond, not toward zero.
  for (const Case& c : cases) {
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(std::string(R"({"L":"ERROR","T":")") + c.time + R"(","M":"a.cc:1[x]"})" + "\n",
              EncodeLine(Level::kError, c.when, "a.cc:1[x]"))
        << c.zone;
  }
}

// Each of the four levels gives its own text in "L", and nothing else in the line changes.
TEST(EncodeLine, LevelTexts) {
  ScopedTimeZone zone("UTC");
  const auto at = sys_days(2024y / March / 4) + 5h;
  const std::pair<Level, const char*> levels[] = {{Level::kDebug, "DEBUG"},
                                                  {Level::kInfo, "INFO"},
                                                  {Level::kError, "ERROR"},
                                                  {Level::kFatal, "FATAL"}};
  for (const auto& [level, text] : levels) {
    EXPECT_EQ(
        std::string(R"({"L":")") + text + R"(","T":"2024-03-04T05:00:00.000Z","M":"m"})" + "\n",
        EncodeLine(level, at, "m"));
  }
}

TEST(EncodeLine, MessageIsEscaped) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"say \"hi\"", R"(say \"hi\")"},
      {"C:\\path\\x", R"(C:\\path\\x)"},
      {"a\nb\rc\td", R"(a\nb\rc\td)"},
      {std::string("\x01", 1), R"(\u0001)"},
      {std::string("\0", 1), R"(\u0000)"},
      {"\x1b[0m\x1f\x0b\x08\x0c", R"(\u001b[0m\u001f\u000b\u0008\u000c)"},
      {"\x7f", "\x7f"},
      {"<a href='x'>&amp;</a>", "<a href='x'>&amp;</a>"},
      {"/slash/", "/slash/"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe2\x80\xa8",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe2\x80\xa8"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},  // a real U+FFFD is copied
      {"\xff", R"(\ufffd)"},             // never a lead byte
      {"a\x80z", R"(a\ufffdz)"},         // stray continuation byte
      {"\xe2\x82", R"(\ufffd\ufffd)"},   // cut-off sequence: each byte
      {"\xe2\x82x", R"(\ufffd\ufffdx)"},
      {"\xc0\xaf", R"(\ufffd\ufffd)"},                      // overlong "/"
      {"\xe0\x80\xaf", R"(\ufffd\ufffd\ufffd)"},            // overlong three-byte form
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},            // surrogate half
      {"\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},  // above U+10FFFF
      {"\xf5\x80", R"(\ufffd\ufffd)"},
  };
  ScopedTimeZone zone("UTC");
  for (const Case& c : cases) {
    std::string escaped;
    AppendEscaped(escaped, c.text);
    EXPECT_EQ(c.want, escaped) << testing::PrintToString(c.text);
    // The same text is checked inside a whole line too, so EncodeLine is shown to use this
    // escaping.
    std::string line = EncodeLine(Level::kInfo, sys_days(2024y / January / 1), c.text);
    EXPECT_EQ(R"({"L":"INFO","T":"2024-01-01T00:00:00.000Z","M":")" + c.want + "\"}\n", line);
  }
}

TEST(Position, FileNameWithoutFoldersAndLine) {
  // current() is taken on the next line, hence the +1.
  const int line = __LINE__ + 1;
  const std::string here = detail::Position(std::source_location::current());
  EXPECT_EQ("logging_helper_test.cc:" + std::to_string(line), here);
  EXPECT_EQ("<\?\?\?>:1", detail::Position(std::source_location()));
}

// The log routines in a process of their own (tests/programs/log_routines.cc):
// `scenario` logging into `folder`, at debug level where `debug` says so.
RunResult LogRoutines(const std::string& scenario, const std::string& folder = "",
                      bool debug = false) {
  // The third argument picks the threshold: "debug" for debug level, "normal" for error level.
  return testing_support::RunTestProgram("log_routines",
                                         {scenario, folder, debug ? "debug" : "normal"});
}

// In normal mode only error lines reach the file and the console stays silent; the second call
// logged no values and so gives "[]".
TEST(Routines, NormalModeWritesOnlyErrorLines) {
  ScopedTempDir dir;
  const int first = At("normal");
  RunResult run = LogRoutines("normal", dir.path());
  EXPECT_EQ(0, run.exit_status);
  EXPECT_EQ("", run.out);
  EXPECT_EQ("", run.err);
  std::vector<std::string> want = {Line("ERROR", first, "Client:  NORB -7 boom <nil> [1 2]"),
                                   Line("ERROR", first + 1, "")};
  EXPECT_EQ(want, LinesWithoutTime(ReadFileOrEmpty(dir.path() + "/logs/updater.log")));
}

// Debug on lets the lower levels through; the expected texts show the values escaped inside the
// file's JSON.
TEST(Routines, SafeModeWritesEveryLevel) {
  ScopedTempDir dir;
  const int first = At("levels");
  RunResult run = LogRoutines("levels", dir.path(), true);
  EXPECT_EQ(0, run.exit_status);
  std::vector<std::string> want = {Line("DEBUG", first, R"(say \"hi\"\n \u0001)"),
                                   Line("INFO", first + 1, R"(C:\\x)"),
                                   Line("ERROR", first + 2, R"(\ufffd)")};
  EXPECT_EQ(want, LinesWithoutTime(ReadFileOrEmpty(dir.path() + "/logs/updater.log")));
}

// Init creates the logs folder, but the file appears only once a line is written, so dropped lines
// leave no file.
TEST(Routines, NothingAtErrorLevelLeavesNoLogFileButTheFolder) {
  ScopedTempDir dir;
  RunResult run = LogRoutines("dropped", dir.path());
  EXPECT_EQ(0, run.exit_status);
  EXPECT_TRUE(fs::is_directory(dir.path() + "/logs"));
  EXPECT_FALSE(fs::exists(dir.path() + "/logs/updater.log"));
}

// A second run appends to the file the first run left instead of starting it anew.
TEST(Routines, LinesAccumulateAcrossRuns) {
  ScopedTempDir dir;
  const int line = At("run");
  ASSERT_EQ(0, LogRoutines("run", dir.path()).exit_status);
  ASSERT_EQ(0, LogRoutines("run", dir.path()).exit_status);
  std::vector<std::string> want(2, Line("ERROR", line, "run"));
  EXPECT_EQ(want, LinesWithoutTime(ReadFileOrEmpty(dir.path() + "/logs/updater.log")));
}

// The program prints how many times a value was turned into text; the count rises from 1 to 3 when
// debug lets the lower lines through.
TEST(Routines, ValuesBelowTheThresholdAreNeverFormatted) {
  struct Case {
    bool debug;
    int want_formatted;
  } cases[] = {{false, 1}, {true, 3}};
  for (const Case& c : cases) {
    ScopedTempDir dir;
    RunResult run = LogRoutines("counted", dir.path(), c.debug);
    EXPECT_EQ(0, run.exit_status);
    EXPECT_EQ(std::to_string(c.want_formatted), run.out) << "debug " << c.debug;
  }
}

// A dropped call costs no more than the threshold check: neither its values
// nor its position ("log_routines.cc:NNN", longer than any short
// string) are made. The written case shows that allocations are seen.
TEST(Routines, DroppedCallsMakeNoHeapAllocation) {
  // The debug case, where the same calls are written, must report "allocates"; without it, a
  // program that could not see allocations would pass.
  struct Case {
    bool debug;
    bool allocates;
  } cases[] = {{false, false}, {true, true}};
  for (const Case& c : cases) {
    ScopedTempDir dir;
    RunResult run = LogRoutines("allocations", dir.path(), c.debug);
    EXPECT_EQ(0, run.exit_status) << run.err;
    EXPECT_EQ(c.allocates ? "allocates" : "none", run.out) << "debug " << c.debug;
  }
}

// The error line just before the fatal call is in the file as well, so both lines were written
// before the exit; stdout stays empty since file logging is on.
TEST(Routines, LogFatalEndsWithStatusOneAfterItsLineIsInTheFile) {
  ScopedTempDir dir;
  const int line = At("fatal");
  RunResult run = LogRoutines("fatal", dir.path());
  EXPECT_EQ(1, run.exit_status);
  EXPECT_EQ("", run.out);
  std::vector<std::string> want = {
      Line("ERROR", line - 1, "before"),
      Line("FATAL", line, "cannot go on:  listen tcp :8888: address already in use")};
  EXPECT_EQ(want, LinesWithoutTime(ReadFileOrEmpty(dir.path() + "/logs/updater.log")));
}

// A file named "logs" blocks the log folder, so the fatal line cannot be written; the write error
// goes to stderr and the process still ends with status 1.
TEST(Routines, LogFatalEndsWithStatusOneEvenWhenItsLineIsLost) {
  ScopedTempDir dir;
  testing_support::WriteFileOrDie(dir.path() + "/logs", "a file where the folder should be");
  RunResult run = LogRoutines("fatal-line-lost", dir.path());
  EXPECT_EQ(1, run.exit_status);
  EXPECT_EQ("", run.out);
  EXPECT_NE(std::string::npos, run.err.find(" write error: ")) << run.err;
}

// With the same blocker, each of two failed writes gives its own report on stderr, and the program
// goes on to print "went on"; the file ends with one line holding "[kept]", so writing is not
// given up after a failure.
TEST(Routines, WriteFailureIsReportedAndTheCallerGoesOn) {
  ScopedTempDir dir;
  const std::string blocker = dir.path() + "/logs";
  testing_support::WriteFileOrDie(blocker, "a file where the folder should be");
  RunResult run = LogRoutines("write-failure", dir.path());
  EXPECT_EQ(0, run.exit_status);
  EXPECT_EQ("went on", run.out);
  const std::string text =
      "error getting log file info: stat " + dir.path() + "/logs/updater.log: Not a directory";
  size_t first_end = run.err.find('\n');
  ASSERT_NE(std::string::npos, first_end) << run.err;
  EXPECT_TRUE(IsWriteErrorReport(run.err.substr(0, first_end + 1), text)) << run.err;
  EXPECT_TRUE(IsWriteErrorReport(run.err.substr(first_end + 1), text)) << run.err;
  std::vector<std::string> lines =
      LinesWithoutTime(ReadFileOrEmpty(dir.path() + "/logs/updater.log"));
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("[kept]")) << lines[0];
}

// Eight threads each log 400 lines; every line must parse as JSON on its own, which a torn or
// mixed line would not.
TEST(Routines, LinesOfManyThreadsNeverInterleave) {
  ScopedTempDir dir;
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 400;
  RunResult run = LogRoutines("threads", dir.path());
  ASSERT_EQ(0, run.exit_status) << run.err;
  std::vector<std::string> lines =
      LinesWithoutTime(ReadFileOrEmpty(dir.path() + "/logs/updater.log"));
  ASSERT_EQ(static_cast<size_t>(kThreads * kLinesEach), lines.size());
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << line;
    std::string text = parsed["M"].get<std::string>();
    // "log_routines.cc:<line>[<thread> <i> xxx...]"
    size_t open = text.find('[');
    ASSERT_NE(std::string::npos, open) << text;
    int thread = -1, i = -1, xs = 0;
    ASSERT_EQ(2, sscanf(text.c_str() + open, "[%d %d %n", &thread, &i, &xs)) << text;
    ASSERT_TRUE(thread >= 0 && thread < kThreads) << text;
    std::ostringstream want;  // a stream: "[" + std::to_string(...) trips GCC 12's -Wrestrict
    // i % 97 gives runs of 0 to 96 x's, so lines differ in length and any mix-up of two lines
    // shows.
    want << "[" << thread << " " << i << " " << std::string(i % 97, 'x') << "]";
    EXPECT_EQ(want.str(), text.substr(open));
    // Each thread's lines keep their order.
    EXPECT_EQ(next[thread]++, i);
  }
}

// Before Init the console forms go to stdout byte for byte: debug and info on one line each, the
// error set off by empty lines with its position and values on lines of their own.
TEST(ConsoleForms, BeforeInitExactBytesOnStandardOutput) {
  const int first = At("before-init");
  RunResult run = LogRoutines("before-init");
  EXPECT_EQ(0, run.exit_status);
  const std::string at = "log_routines.cc:";
  EXPECT_EQ(" DEBUG -  " + at + std::to_string(first) + " [a 1]\n" +         //
                " INFO -  " + at + std::to_string(first + 1) + " []\n" +     //
                "\n ERROR - \n " + at + std::to_string(first + 2) + " \n" +  //
                "[x  y <nil>]\n\n",
            run.out);
  EXPECT_EQ("", run.err);
}

// With file logging off nothing is dropped, so the debug line shows even in normal mode; the
// folder is still created, the file is not.
TEST(ConsoleForms, FileLoggingOffDropsNothing) {
  ScopedTempDir dir;
  const int line = At("file-logging-off");
  RunResult run = LogRoutines("file-logging-off", dir.path());
  EXPECT_EQ(" DEBUG -  log_routines.cc:" + std::to_string(line) + " [shown]\n", run.out);
  EXPECT_TRUE(fs::is_directory(dir.path() + "/logs"));
  EXPECT_FALSE(fs::exists(dir.path() + "/logs/updater.log"));
}

TEST(ConsoleForms, LogFatalWritesDateTimeAndValuesToTheErrorStreamAndEndsWithOne) {
  RunResult run = LogRoutines("console-fatal");
  EXPECT_EQ(1, run.exit_status);
  EXPECT_EQ("", run.out);
  // The stamp's trailing space is the tail's first character; the 19 characters before it are the
  // local date and time, and nothing goes to stdout.
  const std::string_view tail = " [Listen Failed:  8888]\n";
  ASSERT_EQ(19 + tail.size(), run.err.size()) << run.err;
  EXPECT_TRUE(MatchesLayout(run.err.substr(0, 19), "####/##/## ##:##:##")) << run.err;
  EXPECT_EQ(tail, run.err.substr(19));
}

TEST(ConsoleForms, FatalLineHasTheLocalDateAndTime) {
  RunResult run = LogRoutines("fatal-local-time");
  EXPECT_EQ(1, run.exit_status);
  // A second boundary between the two readings is possible but rare; allow it
  // by comparing only the date and the hour and minute.
  ASSERT_GE(run.out.size(), 16u);
  // The program's output is expected to start with the same local date and time form as the fatal
  // line on stderr.
  EXPECT_EQ(run.out.substr(0, 16), run.err.substr(0, 16)) << run.out << " / " << run.err;
  // The fatal line ends with the message and one line feed.
  EXPECT_EQ("message\n", run.err.substr(run.err.size() - 8));
}

}  // namespace
}  // namespace plinthkit::logginghelper
