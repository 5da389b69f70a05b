/*
 * Builds the console's three widgets and the text they show, then keeps the info list current
 * while the event loop runs. BannerText joins the figure rows once into a cached string. InfoLines
 * puts the version, the two addresses and the time on fixed rows of a twelve-line list, and
 * RefreshedInfoLines starts from that list, may widen one label and may add a thirteenth line.
 * BuildScreen draws the banner and the info list and binds Ctrl-C; BindRefresh later binds the
 * timer, whose handler rebuilds the lines from the shared Updater record at each tick.
 */
#include "updater/console/screen.h"

#include <cstdio>

#include "platform/civil_time.h"

namespace updater::console {
namespace {

// TARN - ZEL, six rows of 57 columns.
constexpr const char* kFigure[] = {
    R"(_____   ___    ____    _   _         _____   ____   _    )",
    R"(|_ _|  / _ \  |  _ \  | \ | |       |___  | |  __| | |   )",
    R"( | |  | |_| | | |_/ / |  \| |  ___     / /  | |_   | |   )",
    R"( | |  |  _  | |    /  | |\  | |___|   / /   |  _|  | |   )",
    R"( | |  | | | | | |\ \  | | \ |        / /__  | |__  | |__ )",
    R"( |_|  |_| |_| |_| \_\ |_|  \|       /_____| |____| |____|)",
};

constexpr char kVersionLabel[] = " You are using ZEL version : ";
// Both this label and the learner label put the colon in column 19; the wide form has two more
// spaces and puts it in column 21, the form used once a thirteenth line appears.
constexpr char kLFLabel[] = " LF Login URL      : ";
constexpr char kLFLabelWide[] = " LF Login URL        : ";
constexpr char kLearnerLabel[] = " Learner Login URL : ";
constexpr char kTimeLabel[] = " Current Time is : ";
constexpr char kFailedLabel[] = " Failed to Update to : v";
constexpr char kNextRunLabel[] = " On next run, the version will be : ";
constexpr char kStatusLine[] = " Opening Browser Please Wait... ";

// RefreshedInfoLines replaces row kLFLine of the list InfoLines built, so both must use the same
// index.
constexpr int kVersionLine = 3;
constexpr int kLFLine = 6;

constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Read afresh on each call, so every refresh shows the time of its own tick.
std::string CurrentTime() { return FormatTime(std::chrono::system_clock::now()); }

}  // namespace

const std::string& BannerText() {
  // The static is built on the first call only; later calls return the same string, so a caller
  // may keep the reference.
  static const std::string text = [] {
    std::string out;
    for (const char* row : kFigure) {
      out += "\n\t";
      out += row;
    }
    return out;
  }();
  return text;
}

std::string FormatTime(std::chrono::system_clock::time_point when) {
  // The screen follows a change of TZ made while the program runs.
  platform::ReloadLocalZone();
  platform::CivilTime t = platform::LocalCivilTime(when);
  char buffer[64];
  // t.month runs 1 to 12, so (t.month + 11) % 12 maps January to 0 and December to 11; kDayNames
  // index 0 names Sunday. With a four-digit year the fixed part is 26 characters, well inside the
  // buffer, and n is that length.
  int n = std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d ",
                        kDayNames[t.weekday % 7], t.day, kMonthNames[(t.month + 11) % 12], t.year,
                        t.hour, t.minute, t.second);
  return std::string(buffer, static_cast<size_t>(n)) + t.zone;
}

std::vector<std::string> InfoLines(const std::string& current_version, const std::string& lfURL,
                                   const std::string& zelURL, const std::string& time) {
  std::vector<std::string> lines(12);
  lines[kVersionLine] = kVersionLabel + current_version;
  lines[kLFLine] = kLFLabel + lfURL;
  lines[7] = kLearnerLabel + zelURL;
  lines[10] = kTimeLabel + time;
  return lines;
}

std::vector<std::string> RefreshedInfoLines(const selfupdate::Updater& record,
                                            const Error& cycle_err, const std::string& lfURL,
                                            const std::string& zelURL, const std::string& time) {
  std::vector<std::string> lines = InfoLines(record.CurrentVersion, lfURL, zelURL, time);
  const std::string& announced = record.Info.Version;
  // The comparison is byte for byte: "v24.01.02" against "24.01.02" counts as another version.
  // With no other version the start-up lines stay as they are, whatever cycle_err holds.
  if (announced.empty() || announced == record.CurrentVersion) return lines;
  lines[kLFLine] = kLFLabelWide + lfURL;
  // An ok error reads as an update waiting for the next run; any other error reads as a failure,
  // whose label ends in "v" before the version.
  lines.push_back((cycle_err.ok() ? kNextRunLabel : kFailedLabel) + announced);
  return lines;
}

Screen BuildScreen(platform::Terminal& terminal, const std::string& welcome_line,
                   const std::string& current_version, const std::string& lfURL,
                   const std::string& zelURL) {
  Screen screen;
  platform::Paragraph& banner = screen.banner;
  banner.x = 10;
  banner.y = 0;
  banner.width = 80;
  banner.height = 18;
  banner.text = BannerText();
  banner.text_color = platform::kColorCyan;
  terminal.Draw(banner);

  platform::List& info = screen.info_list;
  info.x = 0;
  info.y = 10;
  info.width = 80;
  info.height = 15;
  info.title = welcome_line;
  info.lines = InfoLines(current_version, lfURL, zelURL, CurrentTime());
  info.line_color = platform::kColorYellow;
  terminal.Draw(info);

  // The handler holds the terminal by reference, so the terminal must outlive the event loop.
  terminal.Handle(platform::EventKind::kCtrlC,
                  [&terminal](const platform::Event& event) { stopOnCtrlC(terminal, event); });

  platform::List& status = screen.status_list;
  status.x = 0;
  status.y = 20;
  status.width = 200;
  status.height = 2;
  status.lines = {kStatusLine};
  status.line_color = platform::kColorGreen;
  return screen;
}

void stopOnCtrlC(platform::Terminal& terminal, const platform::Event&) { terminal.StopLoop(); }

void refreshInfoList(platform::Terminal& terminal, platform::List& info_list,
                     const selfupdate::Updater& record, const Error& cycle_err,
                     const std::string& lfURL, const std::string& zelURL, const platform::Event&) {
  info_list.lines = RefreshedInfoLines(record, cycle_err, lfURL, zelURL, CurrentTime());
  terminal.Draw(info_list);
}

void BindRefresh(platform::Terminal& terminal, platform::List& info_list,
                 const selfupdate::Updater& record, const Error& cycle_err,
                 const std::string& lfURL, const std::string& zelURL) {
  // record is held by reference, so a version the Updater learns later shows at the next tick;
  // cycle_err and the addresses are copies taken now. info_list must stay at the same address, not
  // moved with its Screen, while the loop runs.
  terminal.Handle(platform::EventKind::kTimer, [&terminal, &info_list, &record, cycle_err, lfURL,
                                                zelURL](const platform::Event& event) {
    refreshInfoList(terminal, info_list, record, cycle_err, lfURL, zelURL, event);
  });
}

}  // namespace updater::console
