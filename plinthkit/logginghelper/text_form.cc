#include "plinthkit/logginghelper/text_form.h"

#include <charconv>
#include <cstdio>
#include <ctime>

namespace plinthkit::logginghelper {

void AppendTextForm(std::string& out, std::string_view text) { out += text; }
void AppendTextForm(std::string& out, const char* text) { out += text ? text : "<nil>"; }
void AppendTextForm(std::string& out, const std::string& text) { out += text; }
void AppendTextForm(std::string& out, bool value) { out += value ? "true" : "false"; }
void AppendTextForm(std::string& out, char value) { out += value; }

void AppendTextForm(std::string& out, double value) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void AppendTextForm(std::string& out, const Error& err) {
  out += err.ok() ? std::string_view("<nil>") : std::string_view(err.message());
}

void AppendTextForm(std::string& out, std::nullptr_t) { out += "<nil>"; }

void AppendTextForm(std::string& out, std::chrono::system_clock::time_point when) {
  out += TimeForm(when);
}

void AppendSignedForm(std::string& out, int64_t value) { out += std::to_string(value); }
void AppendUnsignedForm(std::string& out, uint64_t value) { out += std::to_string(value); }

std::string TimeForm(std::chrono::system_clock::time_point when) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  time_t seconds = static_cast<time_t>(nanos / 1000000000);
  int64_t fraction = nanos % 1000000000;
  if (fraction < 0) {
    fraction += 1000000000;
    --seconds;
  }
  struct tm tm;
  localtime_r(&seconds, &tm);
  char buffer[96];
  int n = snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buffer, static_cast<size_t>(n));
  if (fraction != 0) {
    char digits[16];
    snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(fraction));
    std::string_view text(digits);
    while (text.back() == '0') text.remove_suffix(1);
    out += '.';
    out += text;
  }
  long offset = tm.tm_gmtoff;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  n = snprintf(buffer, sizeof buffer, " %c%02ld%02ld %s", sign, offset / 3600, (offset / 60) % 60,
               tm.tm_zone ? tm.tm_zone : "");
  out.append(buffer, static_cast<size_t>(n));
  return out;
}

}  // namespace plinthkit::logginghelper
