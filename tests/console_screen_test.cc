// The console screen as a user sees it: the real program on a tmux terminal
// of 200 columns (the status line's full width) and 40 rows.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "build_values.h"
#include "platform/os.h"
#include "tests/test_support.h"
#include "tests/tmux_session.h"
#include "updater/console/screen.h"

namespace testing_support {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr char kStatusShown[] = " Opening Browser Please Wait...";  // its last blank is cut
constexpr char kTimeLabel[] = " Current Time is : ";
constexpr int kTimeRow = 20;
// The pause before the event loop, less the rounding of the log's
// millisecond times. It is measured from the log line written just before it
// ("Next run, the version will be : "), not from the moment the screen is
// seen: on a loaded machine the polling may see the screen late.
constexpr auto kPause = milliseconds(4990);
constexpr char kPauseLine[] = "Next run, the version will be : ";
// Bound on the steps of start-up around the screen (service addresses, update
// cycle) in a test's network, which has only loopback.
constexpr auto kStartUp = seconds(60);

class ConsoleScreenTest : public ::testing::Test {
 protected:
  TmuxOptions Options() const {
    TmuxOptions options;
    options.program = ServerBinary();
    options.cwd = install_.path();
    options.env_set = {{"TZ", "ZLT-3"}};
    return options;
  }

  ScopedTempDir install_;
};

std::string Host() { return platform::HostName().text; }

std::vector<std::string> BannerRows() {
  std::vector<std::string> rows;
  std::string text = updater::console::BannerText();
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    std::string row = text.substr(start, end - start);
    while (!row.empty() && row.back() == ' ') row.pop_back();
    rows.push_back(row);
    if (end == std::string::npos) return rows;
    start = end + 1;
  }
}

// The time texts that a screen may show for the moments around now, in the
// zone ZLT-3 (three hours east of UTC).
std::vector<std::string> TimesAroundNow() {
  std::vector<std::string> times;
  time_t now = time(nullptr) + 3 * 3600;
  for (int delta = -3; delta <= 1; ++delta) {
    time_t at = now + delta;
    struct tm tm;
    gmtime_r(&at, &tm);
    char buffer[64];
    strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S ZLT", &tm);
    times.push_back(kTimeLabel + std::string(buffer));
  }
  return times;
}

// A log line's "T" field (local time to the millisecond with the zone's
// offset, "+0300", or "Z") as a point in time; nullopt when it has none.
std::optional<std::chrono::system_clock::time_point> LineTime(const std::string& line) {
  size_t field = line.find("\"T\":\"");
  if (field == std::string::npos) return std::nullopt;
  const char* text = line.c_str() + field + 5;
  struct tm tm = {};
  int millis = 0;
  int length = 0;
  if (sscanf(text, "%d-%d-%dT%d:%d:%d.%d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
             &tm.tm_min, &tm.tm_sec, &millis, &length) != 7) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  const char* zone = text + length;
  int offset = 0;  // minutes east of UTC
  int hhmm = 0;
  if ((*zone == '+' || *zone == '-') && sscanf(zone + 1, "%4d", &hhmm) == 1) {
    offset = (hhmm / 100 * 60 + hhmm % 100) * (*zone == '-' ? -1 : 1);
  } else if (*zone != 'Z') {
    return std::nullopt;
  }
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + milliseconds(millis) -
         std::chrono::minutes(offset);
}

// When the program wrote the first log line holding `text`, waiting for the
// line at most `timeout`; the epoch when it never came or has no time.
std::chrono::system_clock::time_point LoggedAt(const std::string& log_path, const std::string& text,
                                               milliseconds timeout) {
  auto end = Clock::now() + timeout;
  for (;;) {
    std::string log = ReadFileOrEmpty(log_path);
    size_t at = log.find(text);
    if (at != std::string::npos) {
      size_t start = log.rfind('\n', at);
      start = start == std::string::npos ? 0 : start + 1;
      std::string line = log.substr(start, log.find('\n', at) - start);
      auto when = LineTime(line);
      if (!when) ADD_FAILURE() << "log line without a time: " << line;
      return when.value_or(std::chrono::system_clock::time_point());
    }
    if (Clock::now() > end) return {};
    std::this_thread::sleep_for(milliseconds(20));
  }
}

bool Contains(const std::vector<std::string>& rows, const std::string& text) {
  for (const auto& row : rows) {
    if (row.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST_F(ConsoleScreenTest, ShowsTheStatusLineUntilTheLoopRunsThenTheAdvancingTime) {
  TmuxSession session(Options());
  ASSERT_TRUE(session.WaitForRowText(20, kStatusShown, kStartUp));
  std::vector<std::string> rows = session.Rows();
  std::vector<std::string> colored = session.Rows(true);
  ASSERT_EQ(40u, rows.size());

  // The banner: rows 1 to 6 from column 10 (its tab takes no column), in cyan.
  std::vector<std::string> banner = BannerRows();
  ASSERT_EQ(7u, banner.size());
  EXPECT_EQ("", rows[0]);
  for (int row = 1; row <= 6; ++row) {
    EXPECT_EQ(std::string(10, ' ') + banner[row].substr(1), rows[row]) << "row " << row;
    EXPECT_EQ(7, ForegroundAt(colored, row, 10)) << "row " << row;
  }
  // The info list: title on its top row from column 1 in green, lines in yellow.
  EXPECT_EQ(std::string(" WELCOME TO TARN ZEL FOR ") + updater::build::kClientName, rows[10]);
  EXPECT_EQ(3, ForegroundAt(colored, 10, 1));
  EXPECT_EQ(std::string(" You are using ZEL version : ") + updater::build::kBuildVersion, rows[13]);
  EXPECT_EQ(4, ForegroundAt(colored, 13, 1));
  EXPECT_EQ(" LF Login URL      : http://" + Host() + ":4337/lf", rows[16]);
  EXPECT_EQ(" Learner Login URL : http://" + Host() + ":4337/zel", rows[17]);
  EXPECT_EQ(rows[16].find(':'), rows[17].find(':'));
  EXPECT_EQ(4, ForegroundAt(colored, 17, 1));
  // The status line covers the time line, in green.
  EXPECT_EQ(kStatusShown, rows[20]);
  EXPECT_EQ(3, ForegroundAt(colored, 20, 1));
  for (int row : {7, 8, 9, 11, 12, 14, 15, 18, 19, 21, 22, 23, 24, 30, 39}) {
    EXPECT_EQ("", rows[row]) << "row " << row;
  }
  EXPECT_FALSE(Contains(rows, kTimeLabel));

  // Nothing changes until the loop runs: then the time line takes the status
  // line's place, no sooner than the pause after its log line.
  const auto pause = LoggedAt(install_.path() + "/logs/updater.log", kPauseLine, kStartUp);
  ASSERT_LT(std::chrono::abs(std::chrono::system_clock::now() - pause), seconds(60));
  std::vector<std::vector<std::string>> changed;
  ASSERT_TRUE(session.WaitForScreen(
      [&](const std::vector<std::string>& now) {
        if (now[kTimeRow].rfind(kTimeLabel, 0) == 0) return true;
        if (now != rows) changed.push_back(now);
        return false;
      },
      kStartUp));
  EXPECT_TRUE(changed.empty()) << (changed.empty() ? "" : testing::PrintToString(changed.front()));
  EXPECT_GE(std::chrono::system_clock::now() - pause, kPause);
  rows = session.Rows();
  colored = session.Rows(true);
  std::vector<std::string> times = TimesAroundNow();
  EXPECT_NE(times.end(), std::find(times.begin(), times.end(), rows[kTimeRow])) << rows[kTimeRow];
  EXPECT_EQ(4, ForegroundAt(colored, kTimeRow, 1));
  EXPECT_FALSE(Contains(rows, "Opening Browser"));
  EXPECT_EQ("", rows[21]);
  EXPECT_EQ("", rows[22]);  // no other version: twelve lines
  EXPECT_EQ(" LF Login URL      : http://" + Host() + ":4337/lf", rows[16]);
  for (int row = 1; row <= 6; ++row)
    EXPECT_EQ(std::string(10, ' ') + banner[row].substr(1), rows[row]);

  // About once a second the time moves on.
  std::string first = rows[kTimeRow];
  EXPECT_TRUE(session.WaitForScreen(
      [&](const std::vector<std::string>& now) {
        return now[kTimeRow] != first && now[kTimeRow].rfind(kTimeLabel, 0) == 0;
      },
      kStartUp));

  // Ctrl-C stops the loop; the console closes and the previous screen comes back.
  session.SendKeys("C-c");
  EXPECT_EQ(0, session.WaitForExit(kStartUp));
  for (const auto& row : session.Rows()) EXPECT_EQ("", row);
}

TEST_F(ConsoleScreenTest, ALoginLineAsWideAsTheListOrWiderEndsInAnEllipsis) {
  struct Case {
    int host_length;
    bool lf_cut;       // " LF Login URL      : http://" + host + ":4337/lf" is 36 + host wide
    bool learner_cut;  // the learner line is one column wider
  } cases[] = {
      {42, false, false},  // 78 and 79 columns: both whole
      {43, false, true},   // 79 and 80
      {44, true, true},    // 80 and 81
      {60, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("host name of " + std::to_string(c.host_length));
    std::string host;
    for (int i = 0; i < c.host_length; ++i) host += static_cast<char>('a' + i % 26);
    TmuxOptions options = Options();
    options.hostname = host;
    TmuxSession session(options);
    ASSERT_TRUE(session.WaitForRowText(20, kStatusShown, kStartUp));
    std::vector<std::string> rows = session.Rows();
    std::string lf = " LF Login URL      : http://" + host + ":4337/lf";
    std::string learner = " Learner Login URL : http://" + host + ":4337/zel";
    EXPECT_EQ(c.lf_cut ? lf.substr(0, 79) + "\u2026" : lf, rows[16]);
    EXPECT_EQ(c.learner_cut ? learner.substr(0, 79) + "\u2026" : learner, rows[17]);
    EXPECT_EQ("", rows[18]);  // nothing wraps onto the next row
  }
}

TEST_F(ConsoleScreenTest, CtrlCDuringThePauseEndsTheRunWithStatusZeroAfterThePause) {
  TmuxOptions options = Options();
  options.args = {"safemode"};
  TmuxSession session(options);
  ASSERT_TRUE(session.WaitForRowText(20, kStatusShown, kStartUp));
  std::vector<std::string> before = session.Rows();
  session.SendKeys("C-c");
  const auto pause = LoggedAt(install_.path() + "/logs/updater.log", kPauseLine, kStartUp);
  ASSERT_LT(std::chrono::abs(std::chrono::system_clock::now() - pause), seconds(60));
  // The screen stays as it was until the console closes and the previous
  // (empty) screen comes back; the run ends no sooner than the pause after
  // its log line.
  const std::vector<std::string> empty(before.size());
  std::vector<std::vector<std::string>> changed;
  ASSERT_TRUE(session.WaitForScreen(
      [&](const std::vector<std::string>& now) {
        if (now == empty) return true;
        if (now != before) changed.push_back(now);
        return false;
      },
      kStartUp));
  EXPECT_TRUE(changed.empty()) << (changed.empty() ? "" : testing::PrintToString(changed.front()));
  EXPECT_EQ(0, session.WaitForExit(kStartUp));
  EXPECT_GE(std::chrono::system_clock::now() - pause, kPause);
  for (const auto& row : session.Rows()) EXPECT_EQ("", row);
  // The screen's building logged the record's announced version, still empty,
  // before the start-up lines.
  std::string log = ReadFileOrEmpty(install_.path() + "/logs/updater.log");
  size_t rendering = log.find("[Rendering:  ]\"}\n");
  EXPECT_NE(std::string::npos, rendering) << log;
  EXPECT_LT(rendering, log.find("[The current version : "));
}

TEST_F(ConsoleScreenTest, CtrlBreakWhileTheScreenIsOpenEndsTheProcessAtOnceWithStatusTwo) {
  TmuxSession session(Options());
  ASSERT_TRUE(session.WaitForRowText(20, kStatusShown, kStartUp));
  session.SendBytes("1c");  // Ctrl-\ .
  EXPECT_EQ(2, session.WaitForExit(kStartUp));
  // At once: before the pause was over the loop never ran, so its time line
  // never took the status line's place.
  std::vector<std::string> rows = session.Rows();
  EXPECT_FALSE(Contains(rows, kTimeLabel)) << testing::PrintToString(rows);
}

// Start-up is held before the console opens by a log file that is a named
// pipe with no reader: in safe mode the first debug line waits to open it.
TEST_F(ConsoleScreenTest, ControlKeysBeforeTheConsoleOpensEndTheProcessWithStatusTwo) {
  struct Case {
    const char* name;
    const char* byte;
  } cases[] = {{"Ctrl-C", "03"}, {"Ctrl-Break", "1c"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir install;
    std::string logs = install.path() + "/logs";
    ASSERT_EQ(0, mkdir(logs.c_str(), 0755));
    ASSERT_EQ(0, mkfifo((logs + "/updater.log").c_str(), 0644));
    TmuxOptions options = Options();
    options.cwd = install.path();
    options.args = {"safemode"};
    TmuxSession session(options);
    pid_t pid = session.WaitForPid(kStartUp);
    ASSERT_GT(pid, 0);
    // Wait until the program has its console control handlers (SIGINT caught)
    // and sits in the opening of the log file.
    std::string status_path = "/proc/" + std::to_string(pid) + "/status";
    std::string wchan_path = "/proc/" + std::to_string(pid) + "/wchan";
    auto deadline = Clock::now() + kStartUp;
    bool held = false;
    while (!held && Clock::now() < deadline) {
      std::string status = ReadFileOrEmpty(status_path);
      size_t at = status.find("SigCgt:\t");
      bool caught = at != std::string::npos &&
                    (std::stoull(status.substr(at + 8, 16), nullptr, 16) & (1ull << (SIGINT - 1)));
      held = caught && ReadFileOrEmpty(wchan_path).find("wait_for_partner") != std::string::npos;
      if (!held) std::this_thread::sleep_for(milliseconds(20));
    }
    ASSERT_TRUE(held) << ReadFileOrEmpty(wchan_path);
    session.SendBytes(c.byte);
    EXPECT_EQ(2, session.WaitForExit(kStartUp));
    EXPECT_FALSE(Contains(session.Rows(), "Opening Browser"));
  }
}

TEST_F(ConsoleScreenTest, WithoutATerminalTheRunEndsWithStatusTwoAndTheReason) {
  RunOptions run;
  run.program = ServerBinary();
  run.cwd = install_.path();
  run.env_unset = {"TERM"};
  run.timeout = kStartUp;
  RunResult result = testing_support::Run(run);  // standard input and output are pipes
  EXPECT_EQ(2, result.exit_status);
  EXPECT_EQ("cannot open the console: standard input is not a terminal\n", result.err);
  EXPECT_EQ("", result.out);
  EXPECT_EQ(std::string::npos,
            ReadFileOrEmpty(install_.path() + "/logs/updater.log").find("console"));

  // A terminal that clears its screen and moves the cursor step by step, but
  // cannot put it at a given row and column.
  ScopedTempDir terminfo;
  WriteFileOrDie(terminfo.path() + "/zel-no-cup.src",
                 "zel-no-cup|steps but no addressing,\n"
                 "\tam, cols#80, lines#24,\n"
                 "\tbel=^G, clear=\\E[H\\E[J, cr=\\r, cub1=^H, cud1=\\n, cuf1=\\E[C,\n"
                 "\tcuu1=\\E[A, home=\\E[H, ind=\\n,\n");
  RunOptions tic;
  tic.program = "/usr/bin/tic";
  tic.args = {"-x", "-o", terminfo.path(), terminfo.path() + "/zel-no-cup.src"};
  RunResult compiled = testing_support::Run(tic);
  ASSERT_EQ(0, compiled.exit_status) << compiled.err;

  struct Case {
    const char* term;  // nullptr: TERM not set
    std::string message;
  } cases[] = {
      {nullptr, "cannot open the console: TERM is not set"},
      {"zel-no-such-terminal",
       "cannot open the console: unknown terminal type \"zel-no-such-terminal\""},
      {"dumb", "cannot open the console: terminal type \"dumb\" cannot move the cursor"},
      {"zel-no-cup",
       "cannot open the console: terminal type \"zel-no-cup\" cannot move the cursor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TmuxOptions options = Options();
    options.env_set["TERMINFO"] = terminfo.path();
    if (c.term == nullptr) {
      options.env_unset = {"TERM"};
    } else {
      options.env_set["TERM"] = c.term;
    }
    TmuxSession session(options);
    EXPECT_EQ(2, session.WaitForExit(kStartUp));
    std::vector<std::string> rows = session.Rows();
    EXPECT_EQ(c.message, rows[0]);
    EXPECT_FALSE(Contains(rows, "Opening Browser"));
  }
}

}  // namespace
}  // namespace testing_support
