// HTTP dates: the instants that "Date", "Last-Modified", "If-Modified-Since",
// "If-Unmodified-Since" and "If-Range" carry, always in UTC.
//
// An HTTP date is written in one form, the IMF-fixdate
// "Sun, 06 Nov 1994 08:49:37 GMT". A reader can ask for that form only (the
// download helper, which sets a file's time from "Last-Modified") or also take
// the two obsolete forms that clients may still send: RFC 850
// "Sunday, 06-Nov-94 08:49:37 GMT" and asctime "Sun Nov  6 08:49:37 1994".
// Names are the English ones whatever the locale; the weekday is not checked
// against the date. A two-digit RFC 850 year 69-99 is 1969-1999, 00-68 is
// 2000-2068.
//
// Instants are whole seconds since 1970 in 64 bits, as file times are, so every
// four-digit year 0000-9999 is taken. Pure functions: any thread may call them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

enum class HttpDateForms {
  kImfFixdateOnly,  // "Sun, 06 Nov 1994 08:49:37 GMT" and nothing else
  kAllThree,        // also the RFC 850 and asctime forms
};

struct HttpDateResult {
  std::chrono::sys_seconds when;
  Error err;  // set when `text` is not a date in the forms asked for
};

// The instant that `text` names. A text in no accepted form, or one that names
// no valid calendar day or time of day (31 February, 24:00:00), is refused: with
// kImfFixdateOnly the error says that it is not an IMF-fixdate,
//   parsing time "TEXT": not an HTTP date of the form "Mon, 02 Jan 2006 15:04:05 GMT"
// and with kAllThree "parsing time \"TEXT\": not an HTTP date".
HttpDateResult ReadHttpDate(std::string_view text, HttpDateForms forms);

// `when` as an IMF-fixdate. An instant outside the years 0000-9999 is written
// as the nearest one inside them.
std::string WriteHttpDate(std::chrono::sys_seconds when);

}  // namespace platform
