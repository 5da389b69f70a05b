/*
 * Escapes query words through the platform escaper and formats instants as local, zero-padded
 * query values, which WithTimeQuery appends to an address after "?time=".
 */
#include "updater/selfupdate/address_words.h"

#include <ctime>

#include "platform/url_escape.h"

namespace updater::selfupdate {

std::string QueryEscape(std::string_view word) {
  return platform::UrlEscaped(word, platform::kUrlQueryWord);
}

std::string TimeQueryValue(std::chrono::system_clock::time_point when) {
  time_t seconds = std::chrono::system_clock::to_time_t(when);
  struct tm local = {};
  localtime_r(&seconds, &local);
  char text[32];
  // n is the length without the terminating null, so the string holds exactly the formatted
  // characters.
  size_t n = strftime(text, sizeof text, "%Y-%m-%d_%H:%M:%S", &local);
  return std::string(text, n);
}

std::string WithTimeQuery(const std::string& url, std::chrono::system_clock::time_point when) {
  return url + "?time=" + TimeQueryValue(when);
}

}  // namespace updater::selfupdate
