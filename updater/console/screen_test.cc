/*
 * Tests the console text without drawing anything: the banner's shape, the time form under several
 * TZ settings, and the info list's lines before and after an update cycle. Each test calls the
 * free functions directly and compares whole strings or vectors.
 */
#include "updater/console/screen.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace updater::console {
namespace {

// Splits on '\n' and keeps empty pieces: "\nab" gives "" and "ab", and a trailing break would add
// a final "". When no break remains, end is npos and substr takes the rest of the text.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

TEST(BannerTest, SixFigureLinesOfATabAnd57CharactersAfterALineBreak) {
  const std::string& banner = BannerText();
  EXPECT_EQ(354u, banner.size());
  std::vector<std::string> lines = SplitLines(banner);
  ASSERT_EQ(7u, lines.size());
  EXPECT_EQ("", lines[0]);  // the text opens with a line break, ends without one
  for (size_t i = 1; i < lines.size(); ++i) {
    ASSERT_EQ(58u, lines[i].size()) << i;
    EXPECT_EQ('\t', lines[i][0]);
    // Past the tab, each row may hold only the figure's drawing characters.
    EXPECT_EQ(std::string::npos, lines[i].find_first_not_of("_|/\\. ", 1)) << lines[i];
  }
  // The dash between the words: underscores on the third and fourth figure
  // lines only, in columns where every other figure line is blank.
  bool dash = false;
  // col + 3 <= 58 keeps each three-character window inside the 58-character row; column 0 is the
  // tab and is skipped.
  for (size_t col = 1; col + 3 <= 58; ++col) {
    auto blank = [&](size_t line) { return lines[line].compare(col, 3, "   ") == 0; };
    if (lines[3].compare(col, 3, "___") == 0 && lines[4].compare(col, 3, "___") == 0 && blank(1) &&
        blank(2) && blank(5) && blank(6)) {
      dash = true;
    }
  }
  EXPECT_TRUE(dash);
}

TEST(FormatTimeTest, RfcFormWithTheLocalZonesAbbreviation) {
  // POSIX TZ offsets count west of UTC: "ZLT-3" is three hours east, so 14:05:09 UTC shows as
  // 17:05:09, and "WST+10" shows 04:05:09. 1735678800 is 21:00 UTC on 31 December 2024, already
  // the new year at +3. The CET rule uses CEST from the last Sunday in March to the last Sunday in
  // October.
  struct Case {
    const char* tz;
    time_t when;
    const char* shown;
  } cases[] = {
      {"UTC0", 1704722709, "Mon, 08 Jan 2024 14:05:09 UTC"},
      {"ZLT-3", 1704722709, "Mon, 08 Jan 2024 17:05:09 ZLT"},
      {"WST+10", 1704722709, "Mon, 08 Jan 2024 04:05:09 WST"},
      {"UTC0", 1709251199, "Thu, 29 Feb 2024 23:59:59 UTC"},   // leap day, last second
      {"ZLT-3", 1735678800, "Wed, 01 Jan 2025 00:00:00 ZLT"},  // new year in the zone only
      // A zone with summer time: the abbreviation follows the date.
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1720000000, "Wed, 03 Jul 2024 11:46:40 CEST"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1704722709, "Mon, 08 Jan 2024 15:05:09 CET"},
  };
  for (const Case& c : cases) {
    // TZ changes between cases in one process; FormatTime reloads the zone on each call, which is
    // what lets each case see its own TZ.
    testing_support::ScopedEnv zone("TZ", c.tz);
    EXPECT_EQ(c.shown, FormatTime(std::chrono::system_clock::from_time_t(c.when))) << c.tz;
  }
}

constexpr char kLF[] = "http://centre-pc:4337/lf";
constexpr char kZel[] = "http://centre-pc:4337/zel";
constexpr char kTime[] = "Mon, 08 Jan 2024 14:05:09 UTC";

TEST(InfoLinesTest, TwelveLinesWithTheirColonsInOneColumn) {
  std::vector<std::string> want = {
      "",
      "",
      "",
      " You are using ZEL version : 24.01.02",
      "",
      "",
      " LF Login URL      : http://centre-pc:4337/lf",
      " Learner Login URL : http://centre-pc:4337/zel",
      "",
      "",
      " Current Time is : Mon, 08 Jan 2024 14:05:09 UTC",
      "",
  };
  std::vector<std::string> lines = InfoLines("24.01.02", kLF, kZel, kTime);
  EXPECT_EQ(want, lines);
  // Column 19 for both labels keeps the two addresses aligned.
  EXPECT_EQ(19u, lines[6].find(':'));
  EXPECT_EQ(19u, lines[7].find(':'));
}

TEST(RefreshedInfoLinesTest, AnotherVersionAddsALineByTheCyclesOutcome) {
  const Error failed("download failed");
  const std::string twelve_lf = " LF Login URL      : http://centre-pc:4337/lf";
  const std::string wide_lf = " LF Login URL        : http://centre-pc:4337/lf";
  // The third case shows that an error alone adds nothing when the announced version is the
  // running one; the last shows that a leading "v" is enough to count as another version.
  struct Case {
    const char* name;
    std::string announced;
    Error err;
    std::string line6;
    std::optional<std::string> line12;
  } cases[] = {
      {"no version learned", "", Error(), twelve_lf, std::nullopt},
      {"no version learned, cycle failed", "", failed, twelve_lf, std::nullopt},
      {"the running version, with the no-update error", "24.01.02", failed, twelve_lf,
       std::nullopt},
      {"another version, replaced", "24.02.01", Error(), wide_lf,
       " On next run, the version will be : 24.02.01"},
      {"another version, update failed", "24.02.01", failed, wide_lf,
       " Failed to Update to : v24.02.01"},
      // Versions are compared byte for byte.
      {"the running version written otherwise", "v24.01.02", Error(), wide_lf,
       " On next run, the version will be : v24.01.02"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    selfupdate::Updater record;
    record.CurrentVersion = "24.01.02";
    record.Info.Version = c.announced;
    std::vector<std::string> lines = RefreshedInfoLines(record, c.err, kLF, kZel, kTime);
    std::vector<std::string> want = InfoLines("24.01.02", kLF, kZel, kTime);
    want[6] = c.line6;
    if (c.line12) want.push_back(*c.line12);
    EXPECT_EQ(want, lines);
  }
  // In the thirteen-line form line 6's colon stands two columns right of line 7's.
  selfupdate::Updater record;
  record.CurrentVersion = "24.01.02";
  record.Info.Version = "24.02.01";
  std::vector<std::string> lines = RefreshedInfoLines(record, Error(), kLF, kZel, kTime);
  EXPECT_EQ(lines[7].find(':') + 2, lines[6].find(':'));
}

}  // namespace
}  // namespace updater::console
