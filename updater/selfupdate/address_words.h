// How words and times enter the update server's addresses.
//
// The command name, the announced version and the platform word are escaped
// as URL query components wherever they join an address or a file name:
// ASCII letters, digits and "-", "_", ".", "~" stay, a blank becomes "+",
// every other byte becomes "%" and two upper-case hexadecimal digits. The
// words in use ("TARNUpdate", "24.01.02", "windows-amd64") pass unchanged.
//
// The requests for the update info manifest and for a release's artifact
// manifest carry the time query "?time=2024-03-05_14:07:09" (local time,
// unescaped) so that no cache between here and the server answers them.
//
// Pure functions; any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace updater::selfupdate {

// The platform word of the files that the update server publishes.
inline constexpr std::string_view kPlatformWord = "windows-amd64";

std::string QueryEscape(std::string_view word);

// "2024-03-05_14:07:09": `when` in the local zone.
std::string TimeQueryValue(std::chrono::system_clock::time_point when);

// `url` + "?time=" + TimeQueryValue(when).
std::string WithTimeQuery(const std::string& url, std::chrono::system_clock::time_point when =
                                                      std::chrono::system_clock::now());

}  // namespace updater::selfupdate
