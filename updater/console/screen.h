// The console screen: what the program shows from the opening of the console
// to the end of the run.
//
// Three widgets: the banner (rows 1 to 6), the info list with the welcome
// line as its title (rows 10 to 24: the version in use, the two login
// addresses and the current time) and the status line " Opening Browser
// Please Wait... " on row 20, which covers the time line until the first
// refresh. Start-up builds and draws them once (BuildScreen, then the status
// list); after the update cycle it binds the once-a-second refresh, which
// rebuilds and redraws the info list alone, adding a line about another
// version when the cycle learned one.
//
// Everything here runs on the main thread: the building during start-up, the
// handlers inside the terminal's event loop.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/terminal.h"
#include "plinthkit/error.h"
#include "updater/selfupdate/updater.h"

namespace updater::console {

using plinthkit::Error;

// The banner's text: a line break, then six lines of figure lettering, each a
// tab and 57 characters, separated by line breaks (354 characters in all).
const std::string& BannerText();

// `when` in the local zone as in RFC 1123, in English, with the zone's
// abbreviation: "Mon, 08 Jan 2024 14:05:09 UTC".
std::string FormatTime(std::chrono::system_clock::time_point when);

// The twelve lines of the info list as start-up builds them; `time` goes on
// line 10.
std::vector<std::string> InfoLines(const std::string& current_version, const std::string& lfURL,
                                   const std::string& zelURL, const std::string& time);

// The info list's lines at a refresh: the twelve start-up lines when the
// record announces no other version (Info.Version empty or equal to
// CurrentVersion); otherwise thirteen, with line 6's colon moved two columns
// to the right and line 12 telling, by whether the update cycle returned an
// error, that the update failed or that the next run uses the version.
std::vector<std::string> RefreshedInfoLines(const selfupdate::Updater& record,
                                            const Error& cycle_err, const std::string& lfURL,
                                            const std::string& zelURL, const std::string& time);

struct Screen {
  platform::Paragraph banner;
  platform::List info_list;
  platform::List status_list;
};

// Makes and draws the banner and the info list (with the current time), binds
// the Ctrl-C key to stopOnCtrlC and makes the status list, which the caller
// draws next.
Screen BuildScreen(platform::Terminal& terminal, const std::string& welcome_line,
                   const std::string& current_version, const std::string& lfURL,
                   const std::string& zelURL);

// Ctrl-C key handler: asks the event loop to stop; nothing else.
void stopOnCtrlC(platform::Terminal& terminal, const platform::Event& event);

// Timer handler: replaces the info list's lines with RefreshedInfoLines at the
// current time and draws the info list alone.
void refreshInfoList(platform::Terminal& terminal, platform::List& info_list,
                     const selfupdate::Updater& record, const Error& cycle_err,
                     const std::string& lfURL, const std::string& zelURL,
                     const platform::Event& event);

// Binds refreshInfoList to the terminal's timer. The terminal, the info list
// and the record must outlive the event loop; the rest is copied.
void BindRefresh(platform::Terminal& terminal, platform::List& info_list,
                 const selfupdate::Updater& record, const Error& cycle_err,
                 const std::string& lfURL, const std::string& zelURL);

}  // namespace updater::console
