// CenterInfo: the centre's identity as the system reports it, to the gateway
// at start and to the status service after a self-update, and the JSON form
// in which both receive it.
//
// The JSON form is one object with the keys in field order, no white space
// and no line end; an empty text is left out, the time is always written.
// Texts use the standard escapes with "<", ">" and "&" written as \u003c,
// \u003e and \u0026, so that the body is safe inside HTML. Plain values: any
// thread may use them.
#pragma once

#include <chrono>
#include <string>

namespace updater::model {

// A point in time together with the zone offset in which it was read. The
// default value is the zero time, year 1, January 1, midnight, UTC.
class ZonedTime {
 public:
  ZonedTime() = default;
  // `when` as read in a zone `offset` east of UTC (negative: west).
  ZonedTime(std::chrono::system_clock::time_point when, std::chrono::minutes offset);

  // The RFC 3339 form: "2024-01-02T03:04:05.5+01:00"; the fraction has up to
  // nine digits without trailing zeros and no point when it is zero; "Z"
  // stands for a zero offset. The zero time is "0001-01-01T00:00:00Z".
  std::string Rfc3339() const;

 private:
  // Whole seconds since 1970 in UTC; far enough to hold year 1.
  std::chrono::sys_seconds utc_ = std::chrono::sys_days(std::chrono::year(1) / 1 / 1);
  std::chrono::nanoseconds fraction_{0};  // within [0, 1s)
  std::chrono::minutes offset_{0};
};

struct CenterInfo {
  std::string LearningCenterID;            // "learningCenterId": the centre code
  std::string UpdateVersion;               // "updateVersion"
  ZonedTime LatestUploadedDateTimeClient;  // "latestUploadedDateTimeClient"
};

// The JSON form described above.
std::string EncodeCenterInfo(const CenterInfo& info);

// `text` as a JSON string (quotes included) by the escaping rules above;
// bytes that are not valid UTF-8 become \ufffd.
std::string JsonStringForm(std::string_view text);

}  // namespace updater::model
