/*
 * Turns log values into their default text by appending to a caller's string. Each AppendTextForm
 * overload handles one kind of value, and integers go through AppendSignedForm or
 * AppendUnsignedForm. Points in time pass through platform::LocalCivilTime, and CivilTimeForm then
 * writes the date, the time, any fraction, the zone offset from AppendZoneOffset and the zone
 * name. Every function here only appends to `out` or returns a new string.
 */
#include "plinthkit/logginghelper/text_form.h"

#include <charconv>
#include <cstdio>

#include "platform/civil_time.h"

namespace plinthkit::logginghelper {

namespace {

// Writes the fraction as the nanosecond count in nine digits with trailing zeros cut: 500000000
// gives ".5", 1 gives ".000000001", and a zero count adds nothing.
std::string CivilTimeForm(const platform::CivilTime& t) {
  char buffer[64];
  int n = snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day,
                   t.hour, t.minute, t.second);
  std::string out(buffer, static_cast<size_t>(n));
  if (t.nanosecond != 0) {
    snprintf(buffer, sizeof buffer, "%09lld", static_cast<long long>(t.nanosecond));
    // The trimming loop cannot empty the view, because a nonzero count prints at least one nonzero
    // digit.
    std::string_view digits(buffer);
    while (digits.back() == '0') digits.remove_suffix(1);
    out += '.';
    out += digits;
  }
  out += ' ';
  AppendZoneOffset(out, t.offset_seconds);
  out += ' ';
  out += t.zone;
  return out;
}

}  // namespace

void AppendTextForm(std::string& out, std::string_view text) { out += text; }
// A null pointer gives "<nil>" and is never read through.
void AppendTextForm(std::string& out, const char* text) { out += text ? text : "<nil>"; }
void AppendTextForm(std::string& out, const std::string& text) { out += text; }
void AppendTextForm(std::string& out, bool value) { out += value ? "true" : "false"; }
// A char is appended as the character itself; the header's integer template leaves char out, so
// this overload is chosen.
void AppendTextForm(std::string& out, char value) { out += value; }

void AppendTextForm(std::string& out, double value) {
  char buffer[64];
  // std::to_chars without a format writes the shortest text that reads back to the same double.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void AppendTextForm(std::string& out, const Error& err) {
  // An ok error prints "<nil>" and its message is not consulted.
  out += err.ok() ? std::string_view("<nil>") : std::string_view(err.message());
}

void AppendTextForm(std::string& out, std::nullptr_t) { out += "<nil>"; }

void AppendTextForm(std::string& out, std::chrono::system_clock::time_point when) {
  out += TimeForm(when);
}

void AppendTextForm(std::string& out, std::chrono::sys_seconds when) { out += TimeForm(when); }

void AppendSignedForm(std::string& out, int64_t value) { out += std::to_string(value); }
void AppendUnsignedForm(std::string& out, uint64_t value) { out += std::to_string(value); }

void AppendZoneOffset(std::string& out, int64_t offset_seconds) {
  char sign = offset_seconds < 0 ? '-' : '+';
  // The offset is split into whole hours and minutes of its magnitude: -12600 gives sign '-' and
  // 210 minutes, so "-0330"; 19800 gives "+0530".
  int64_t minutes = (offset_seconds < 0 ? -offset_seconds : offset_seconds) / 60;
  char buffer[16];
  int n = snprintf(buffer, sizeof buffer, "%c%02d%02d", sign, static_cast<int>(minutes / 60),
                   static_cast<int>(minutes % 60));
  out.append(buffer, static_cast<size_t>(n));
}

std::string TimeForm(std::chrono::system_clock::time_point when) {
  // The conversion uses the process's local zone at the moment of the call, so changing the zone
  // changes the text.
  return CivilTimeForm(platform::LocalCivilTime(when));
}

std::string TimeForm(std::chrono::sys_seconds when) {
  return CivilTimeForm(platform::LocalCivilTime(when));
}

}  // namespace plinthkit::logginghelper
