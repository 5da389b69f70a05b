// HTTP dates in the fixed form that servers send in "Last-Modified":
// "Sun, 06 Nov 1994 08:49:37 GMT" (IMF-fixdate), always UTC. The older
// RFC 850 and asctime forms are not accepted.
#pragma once

#include <chrono>
#include <string_view>

#include "plinthkit/error.h"

namespace plinthkit::downloadhelper {

struct HttpDateResult {
  std::chrono::system_clock::time_point when;
  Error err;
};

// The instant that `text` names, or an error saying that it is not such a date.
HttpDateResult ParseHttpDate(std::string_view text);

}  // namespace plinthkit::downloadhelper
