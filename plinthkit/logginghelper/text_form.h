// Default text forms of the values that log lines carry.
//
//   text            the text itself, without quotes
//   integer         decimal, "-" before a negative value
//   truth value     "true" or "false"
//   Error           its message; "<nil>" for no error
//   nullptr, empty  "<nil>"
//   point in time   "2006-01-02 15:04:05.5 +0100 CET" in the local zone,
//                   fraction without trailing zeros, left out when zero
//   list            "[" elements separated by single blanks "]"
//
// AppendTextForm() writes one value's form to the end of `out`.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "plinthkit/error.h"

namespace plinthkit::logginghelper {

void AppendTextForm(std::string& out, std::string_view text);
void AppendTextForm(std::string& out, const char* text);
void AppendTextForm(std::string& out, const std::string& text);
void AppendTextForm(std::string& out, bool value);
void AppendTextForm(std::string& out, char value);
void AppendTextForm(std::string& out, double value);
void AppendTextForm(std::string& out, const Error& err);
void AppendTextForm(std::string& out, std::nullptr_t);
void AppendTextForm(std::string& out, std::chrono::system_clock::time_point when);
void AppendTextForm(std::string& out, std::chrono::sys_seconds when);

void AppendSignedForm(std::string& out, int64_t value);
void AppendUnsignedForm(std::string& out, uint64_t value);

template <typename T>
requires(std::integral<T> && !std::same_as<T, bool> &&
         !std::same_as<T, char>) void AppendTextForm(std::string& out, T value) {
  if constexpr (std::is_signed_v<T>) {
    AppendSignedForm(out, static_cast<int64_t>(value));
  } else {
    AppendUnsignedForm(out, static_cast<uint64_t>(value));
  }
}

template <typename T>
void AppendTextForm(std::string& out, const std::vector<T>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ' ';
    AppendTextForm(out, list[i]);
  }
  out += ']';
}

template <typename T>
void AppendTextForm(std::string& out, const std::optional<T>& value) {
  if (value) {
    AppendTextForm(out, *value);
  } else {
    out += "<nil>";
  }
}

// The values separated by single blanks, without brackets.
template <typename... Args>
void AppendValues(std::string& out, const Args&... args) {
  bool first = true;
  ((out += first ? "" : " ", first = false, AppendTextForm(out, args)), ...);
}

// The whole list form "[v1 v2 ...]" of the values.
template <typename... Args>
std::string ListForm(const Args&... args) {
  std::string out = "[";
  AppendValues(out, args...);
  out += ']';
  return out;
}

// The default text form of a point in time, in the local zone.
std::string TimeForm(std::chrono::system_clock::time_point when);
std::string TimeForm(std::chrono::sys_seconds when);

// A zone's offset from UTC as "+hhmm" or "-hhmm".
void AppendZoneOffset(std::string& out, int64_t offset_seconds);

}  // namespace plinthkit::logginghelper
