#include "plinthkit/logginghelper/logging_helper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "platform/civil_time.h"
#include "tests/test_support.h"

// Every heap allocation of the test process is counted, so that a test can
// show that a call did no heap work at all.
namespace {
std::atomic<long> heap_allocations{0};

void* CountedAllocation(std::size_t size, std::size_t alignment) {
  ++heap_allocations;
  void* block = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    block = std::malloc(size == 0 ? 1 : size);
  } else if (posix_memalign(&block, alignment, size == 0 ? 1 : size) != 0) {
    block = nullptr;
  }
  return block;
}
void* ThrowingAllocation(std::size_t size, std::size_t alignment) {
  void* block = CountedAllocation(size, alignment);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
constexpr std::size_t kPlain = alignof(std::max_align_t);
}  // namespace

void* operator new(std::size_t n) { return ThrowingAllocation(n, kPlain); }
void* operator new[](std::size_t n) { return ThrowingAllocation(n, kPlain); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return CountedAllocation(n, kPlain);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return CountedAllocation(n, kPlain);
}
void* operator new(std::size_t n, std::align_val_t a) {
  return ThrowingAllocation(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return ThrowingAllocation(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return CountedAllocation(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return CountedAllocation(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace plinthkit::logginghelper {

// A value that counts how often it is turned into text; found by the log
// routines through argument-dependent lookup.
struct Counted {
  static inline std::atomic<int> formatted{0};
};
void AppendTextForm(std::string& out, const Counted&) {
  ++Counted::formatted;
  out += "counted";
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;
using testing_support::MatchesLayout;
using testing_support::ReadFileOrEmpty;
using testing_support::RunInChild;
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
    if (end == std::string::npos) {
      lines.push_back("unterminated: " + content.substr(start));
      break;
    }
    std::string line = content.substr(start, end - start);
    size_t at = line.find(kTimeMember);
    if (at == std::string::npos ||
        !MatchesLayout(std::string_view(line).substr(at + kTimeMember.size(), kTimeLayout.size()),
                       kTimeLayout)) {
      lines.push_back("bad time: " + line);
    } else {
      lines.push_back(line.replace(at + kTimeMember.size(), kTimeLayout.size(), "-"));
    }
    start = end + 1;
  }
  return lines;
}

// True when `report` is the stderr report of a write failure: a time in the
// default text form (UTC) and " write error: " followed by `text`.
bool IsWriteErrorReport(std::string_view report, const std::string& text) {
  const std::string tail = " +0000 UTC write error: " + text + "\n";
  if (report.size() < tail.size() || report.substr(report.size() - tail.size()) != tail) {
    return false;
  }
  std::string_view time = report.substr(0, report.size() - tail.size());
  if (time.size() < 19 || !MatchesLayout(time.substr(0, 19), "####-##-## ##:##:##")) return false;
  time.remove_prefix(19);
  if (time.empty()) return true;
  return time.size() >= 2 && time[0] == '.' &&
         MatchesLayout(time.substr(1), std::string(time.size() - 1, '#'));
}

std::string Line(const char* level, int line, const std::string& values) {
  return std::string(R"({"L":")") + level + R"(","T":"-","M":"logging_helper_test.cc:)" +
         std::to_string(line) + "[" + values + "]\"}";
}

TEST(EncodeLine, MembersInOrderWithLocalTimeAndZone) {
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
  for (const Case& c : cases) {
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(std::string(R"({"L":"ERROR","T":")") + c.time + R"(","M":"a.cc:1[x]"})" + "\n",
              EncodeLine(Level::kError, c.when, "a.cc:1[x]"))
        << c.zone;
  }
}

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
    std::string line = EncodeLine(Level::kInfo, sys_days(2024y / January / 1), c.text);
    EXPECT_EQ(R"({"L":"INFO","T":"2024-01-01T00:00:00.000Z","M":")" + c.want + "\"}\n", line);
  }
}

TEST(Position, FileNameWithoutFoldersAndLine) {
  const int line = __LINE__ + 1;
  const std::string here = detail::Position(std::source_location::current());
  EXPECT_EQ("logging_helper_test.cc:" + std::to_string(line), here);
  EXPECT_EQ("<\?\?\?>:1", detail::Position(std::source_location()));
}

// The routines in a fresh process: Init into `folder`, then `body`.
RunResult LogInChild(const std::string& folder, bool debug, const std::function<void()>& body) {
  return RunInChild([&] {
    setenv("TZ", "UTC", 1);
    platform::ReloadLocalZone();
    Init(folder + "/logs/updater.log", true, 100, 100, 100, debug);
    body();
  });
}

TEST(Routines, NormalModeWritesOnlyErrorLines) {
  ScopedTempDir dir;
  const int first = __LINE__ + 4;
  RunResult run = LogInChild(dir.path(), false, [] {
    LogDebug("Executable Path: ", "/opt/zel");
    LogInfo("info", 1);
    LogError("Client: ", "NORB", -7, Error("boom"), Error(), std::vector<int>{1, 2});
    LogError();
  });
  EXPECT_EQ(0, run.exit_status);
  EXPECT_EQ("", run.out);
  EXPECT_EQ("", run.err);
  std::vector<std::string> want = {Line("ERROR", first, "Client:  NORB -7 boom <nil> [1 2]"),
                                   Line("ERROR", first + 1, "")};
  EXPECT_EQ(want, LinesWithoutTime(ReadFileOrEmpty(dir.path() + "/logs/updater.log")));
}

TEST(Routines, SafeModeWritesEveryLevel) {
  ScopedTempDir dir;
  const int first = __LINE__ + 3;
  RunResult run = LogInChild(dir.path(), true, [] {
    using namespace std::string_literals;
    LogDebug("say \"hi\"\n", "\x01"s);
    LogInfo("C:\\x");
    LogError("\xff");
  });
  EXPECT_EQ(0, run.exit_status);
  std::vector<std::string> want = {Line("DEBUG", first, R"(say \"hi\"\n \u0001)"),
                                   Line("INFO", first + 1, R"(C:\\x)"),
                                   Line("ERROR", first + 2, R"(\ufffd)")};
  EXPECT_EQ(want, LinesWithoutTime(ReadFileOrEmpty(dir.path() + "/logs/updater.log")));
}

TEST(Routines, NothingAtErrorLevelLeavesNoLogFileButTheFolder) {
  ScopedTempDir dir;
  RunResult run = LogInChild(dir.path(), false, [] {
    LogDebug("dropped");
    LogInfo("dropped");
  });
  EXPECT_EQ(0, run.exit_status);
  EXPECT_TRUE(fs::is_directory(dir.path() + "/logs"));
  EXPECT_FALSE(fs::exists(dir.path() + "/logs/updater.log"));
}

TEST(Routines, LinesAccumulateAcrossRuns) {
  ScopedTempDir dir;
  const int line = __LINE__ + 1;
  auto body = [] { LogError("run"); };
  ASSERT_EQ(0, LogInChild(dir.path(), false, body).exit_status);
  ASSERT_EQ(0, LogInChild(dir.path(), false, body).exit_status);
  std::vector<std::string> want(2, Line("ERROR", line, "run"));
  EXPECT_EQ(want, LinesWithoutTime(ReadFileOrEmpty(dir.path() + "/logs/updater.log")));
}

TEST(Routines, ValuesBelowTheThresholdAreNeverFormatted) {
  struct Case {
    bool debug;
    int want_formatted;
  } cases[] = {{false, 1}, {true, 3}};
  for (const Case& c : cases) {
    ScopedTempDir dir;
    RunResult run = LogInChild(dir.path(), c.debug, [&] {
      Counted::formatted = 0;
      LogDebug(Counted{});
      LogInfo(Counted{});
      LogError(Counted{});
      printf("%d", Counted::formatted.load());
    });
    EXPECT_EQ(0, run.exit_status);
    EXPECT_EQ(std::to_string(c.want_formatted), run.out) << "debug " << c.debug;
  }
}

// A dropped call costs no more than the threshold check: neither its values
// nor its position ("logging_helper_test.cc:NNN", longer than any short
// string) are made. The written case shows that allocations are seen.
TEST(Routines, DroppedCallsMakeNoHeapAllocation) {
  struct Case {
    bool debug;
    bool allocates;
  } cases[] = {{false, false}, {true, true}};
  for (const Case& c : cases) {
    ScopedTempDir dir;
    RunResult run = LogInChild(dir.path(), c.debug, [] {
      const std::string value = "a value too long to be held without the heap";
      const Error err("open ./metabase/ro/downloads/ZEL.zip: No such file or directory");
      long before = heap_allocations.load();
      LogDebug("Executable Path: ", value, 52428800, err);
      LogInfo(value, std::vector<int>{});
      long made = heap_allocations.load() - before;
      printf("%s", made > 0 ? "allocates" : "none");
    });
    EXPECT_EQ(0, run.exit_status) << run.err;
    EXPECT_EQ(c.allocates ? "allocates" : "none", run.out) << "debug " << c.debug;
  }
}

TEST(Routines, LogFatalEndsWithStatusOneAfterItsLineIsInTheFile) {
  ScopedTempDir dir;
  const int line = __LINE__ + 3;
  RunResult run = LogInChild(dir.path(), false, [] {
    LogError("before");
    LogFatal("cannot go on: ", Error("listen tcp :8888: address already in use"));
    printf("still running");
  });
  EXPECT_EQ(1, run.exit_status);
  EXPECT_EQ("", run.out);
  std::vector<std::string> want = {
      Line("ERROR", line - 1, "before"),
      Line("FATAL", line, "cannot go on:  listen tcp :8888: address already in use")};
  EXPECT_EQ(want, LinesWithoutTime(ReadFileOrEmpty(dir.path() + "/logs/updater.log")));
}

TEST(Routines, LogFatalEndsWithStatusOneEvenWhenItsLineIsLost) {
  ScopedTempDir dir;
  testing_support::WriteFileOrDie(dir.path() + "/logs", "a file where the folder should be");
  RunResult run = RunInChild([&] {
    Init(dir.path() + "/logs/updater.log", true, 100, 100, 100, false);
    LogFatal("gone");
    printf("still running");
  });
  EXPECT_EQ(1, run.exit_status);
  EXPECT_EQ("", run.out);
  EXPECT_NE(std::string::npos, run.err.find(" write error: ")) << run.err;
}

TEST(Routines, WriteFailureIsReportedAndTheCallerGoesOn) {
  ScopedTempDir dir;
  const std::string blocker = dir.path() + "/logs";
  testing_support::WriteFileOrDie(blocker, "a file where the folder should be");
  RunResult run = LogInChild(dir.path(), false, [&] {
    LogError("lost one");
    LogError("lost two");
    // With the obstacle gone, the next line opens the file afresh.
    fs::remove(blocker);
    LogError("kept");
    printf("went on");
  });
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

TEST(Routines, LinesOfManyThreadsNeverInterleave) {
  ScopedTempDir dir;
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 400;
  RunResult run = LogInChild(dir.path(), false, [] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLinesEach; ++i) LogError(t, i, std::string(i % 97, 'x'));
      });
    }
    for (auto& thread : threads) thread.join();
  });
  ASSERT_EQ(0, run.exit_status) << run.err;
  std::vector<std::string> lines =
      LinesWithoutTime(ReadFileOrEmpty(dir.path() + "/logs/updater.log"));
  ASSERT_EQ(static_cast<size_t>(kThreads * kLinesEach), lines.size());
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << line;
    std::string text = parsed["M"].get<std::string>();
    // "logging_helper_test.cc:<line>[<thread> <i> xxx...]"
    size_t open = text.find('[');
    ASSERT_NE(std::string::npos, open) << text;
    int thread = -1, i = -1, xs = 0;
    ASSERT_EQ(2, sscanf(text.c_str() + open, "[%d %d %n", &thread, &i, &xs)) << text;
    ASSERT_TRUE(thread >= 0 && thread < kThreads) << text;
    EXPECT_EQ("[" + std::to_string(thread) + " " + std::to_string(i) + " " +
                  std::string(i % 97, 'x') + "]",
              text.substr(open));
    // Each thread's lines keep their order.
    EXPECT_EQ(next[thread]++, i);
  }
}

TEST(ConsoleForms, BeforeInitExactBytesOnStandardOutput) {
  const int first = __LINE__ + 2;
  RunResult run = RunInChild([] {
    LogDebug("a", 1);
    LogInfo();
    LogError("x ", "y", Error());
  });
  EXPECT_EQ(0, run.exit_status);
  const std::string at = "logging_helper_test.cc:";
  EXPECT_EQ(" DEBUG -  " + at + std::to_string(first) + " [a 1]\n" +         //
                " INFO -  " + at + std::to_string(first + 1) + " []\n" +     //
                "\n ERROR - \n " + at + std::to_string(first + 2) + " \n" +  //
                "[x  y <nil>]\n\n",
            run.out);
  EXPECT_EQ("", run.err);
}

TEST(ConsoleForms, FileLoggingOffDropsNothing) {
  ScopedTempDir dir;
  const int line = __LINE__ + 3;
  RunResult run = RunInChild([&] {
    Init(dir.path() + "/logs/updater.log", false, 100, 100, 100, false);
    LogDebug("shown");
  });
  EXPECT_EQ(" DEBUG -  logging_helper_test.cc:" + std::to_string(line) + " [shown]\n", run.out);
  EXPECT_TRUE(fs::is_directory(dir.path() + "/logs"));
  EXPECT_FALSE(fs::exists(dir.path() + "/logs/updater.log"));
}

TEST(ConsoleForms, LogFatalWritesDateTimeAndValuesToTheErrorStreamAndEndsWithOne) {
  RunResult run = RunInChild([] {
    LogFatal("Listen Failed: ", 8888);
    printf("still running");
  });
  EXPECT_EQ(1, run.exit_status);
  EXPECT_EQ("", run.out);
  const std::string_view tail = " [Listen Failed:  8888]\n";
  ASSERT_EQ(19 + tail.size(), run.err.size()) << run.err;
  EXPECT_TRUE(MatchesLayout(run.err.substr(0, 19), "####/##/## ##:##:##")) << run.err;
  EXPECT_EQ(tail, run.err.substr(19));
}

TEST(ConsoleForms, FatalLineHasTheLocalDateAndTime) {
  RunResult run = RunInChild([] {
    setenv("TZ", "Asia/Kolkata", 1);
    platform::ReloadLocalZone();
    const auto before = system_clock::now();
    // Print the expected date-time prefix for a time within the same second.
    platform::CivilTime t = platform::LocalCivilTime(before);
    printf("%04d/%02d/%02d %02d:%02d:%02d ", t.year, t.month, t.day, t.hour, t.minute, t.second);
    fflush(stdout);
    ExitWithFatalLine("message");
  });
  EXPECT_EQ(1, run.exit_status);
  // A second boundary between the two readings is possible but rare; allow it
  // by comparing only the date and the hour and minute.
  ASSERT_GE(run.out.size(), 16u);
  EXPECT_EQ(run.out.substr(0, 16), run.err.substr(0, 16)) << run.out << " / " << run.err;
  EXPECT_EQ("message\n", run.err.substr(run.err.size() - 8));
}

}  // namespace
}  // namespace plinthkit::logginghelper
