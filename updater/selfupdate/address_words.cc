#include "updater/selfupdate/address_words.h"

#include <ctime>

namespace updater::selfupdate {

std::string QueryEscape(std::string_view word) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(word.size());
  for (char ch : word) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~';
    if (kept) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string TimeQueryValue(std::chrono::system_clock::time_point when) {
  time_t seconds = std::chrono::system_clock::to_time_t(when);
  struct tm local = {};
  localtime_r(&seconds, &local);
  char text[32];
  size_t n = strftime(text, sizeof text, "%Y-%m-%d_%H:%M:%S", &local);
  return std::string(text, n);
}

std::string WithTimeQuery(const std::string& url, std::chrono::system_clock::time_point when) {
  return url + "?time=" + TimeQueryValue(when);
}

}  // namespace updater::selfupdate
