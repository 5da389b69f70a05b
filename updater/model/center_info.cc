/*
 * Writes a ZonedTime as RFC 3339 text and a CenterInfo as a compact JSON object. EncodeCenterInfo
 * passes each text through JsonStringForm, which hands the escaping to platform::QuotedUtf8 with
 * the JSON rules, and writes the time through Rfc3339.
 */
#include "updater/model/center_info.h"

#include <cstdio>

#include "platform/unicode.h"

namespace updater::model {

// floor, not truncation, keeps fraction_ in [0, 1s) before 1970: -500ms becomes utc_ of -1s with a
// fraction of 500ms. fraction_ reads utc_, so utc_ must stay declared first.
ZonedTime::ZonedTime(std::chrono::system_clock::time_point when, std::chrono::minutes offset)
    : utc_(std::chrono::floor<std::chrono::seconds>(when)),
      fraction_(std::chrono::duration_cast<std::chrono::nanoseconds>(when - utc_)),
      offset_(offset) {}

std::string ZonedTime::Rfc3339() const {
  using namespace std::chrono;
  sys_seconds local = utc_ + offset_;
  sys_days day = floor<days>(local);
  year_month_day date(day);
  // Flooring to days, also for negative local times, keeps the clock part within one day: 23:30
  // UTC at +60 minutes gives the next date and 00:30.
  hh_mm_ss<seconds> clock(local - day);
  char text[80];
  int n =
      snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ld", static_cast<int>(date.year()),
               static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
               static_cast<long>(clock.hours().count()), static_cast<long>(clock.minutes().count()),
               static_cast<long>(clock.seconds().count()));
  std::string out(text, static_cast<size_t>(n));
  if (fraction_.count() != 0) {
    snprintf(text, sizeof text, ".%09lld", static_cast<long long>(fraction_.count()));
    std::string digits = text;
    // ".500000000" becomes ".5"; a nonzero fraction always keeps at least one digit.
    digits.erase(digits.find_last_not_of('0') + 1);
    out += digits;
  }
  if (offset_.count() == 0) {
    out += 'Z';
  } else {
    long minutes = offset_.count();
    char sign = minutes < 0 ? '-' : '+';
    if (minutes < 0) minutes = -minutes;
    // -330 minutes prints as "-05:30".
    snprintf(text, sizeof text, "%c%02ld:%02ld", sign, minutes / 60, minutes % 60);
    out += text;
  }
  return out;
}

std::string JsonStringForm(std::string_view text) {
  // The line and paragraph separators end a line inside a script; escape them.
  static constexpr std::pair<char32_t, char32_t> kSeparators[] = {{0x2028, 0x2029}};
  static constexpr platform::EscapeForm kJsonForm = {
      .short_escapes = "\"\"\\\\\bb\ff\nn\rr\tt",
      .escaped_bytes = "<>&",
      .escaped_code_points = kSeparators,
  };
  return platform::QuotedUtf8(text, kJsonForm);
}

std::string EncodeCenterInfo(const CenterInfo& info) {
  std::string out = "{";
  auto member = [&](const char* key, const std::string& value_form) {
    // More than "{" in out means a member is already written, so a comma goes first.
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
    out += "\":";
    out += value_form;
  };
  if (!info.LearningCenterID.empty())
    member("learningCenterId", JsonStringForm(info.LearningCenterID));
  if (!info.UpdateVersion.empty()) member("updateVersion", JsonStringForm(info.UpdateVersion));
  member("latestUploadedDateTimeClient",
         JsonStringForm(info.LatestUploadedDateTimeClient.Rfc3339()));
  out += '}';
  return out;
}

}  // namespace updater::model
