// HTTPRequester: the Requester that the update step uses unless the Updater
// names another. It sends a plain GET with the shared HTTP client (proxy from
// the environment, no extra headers) and hands back the body of a 200 answer
// up to the end of its first JSON value, the only part that is read; a body
// past platform::kLargestJsonAnswer bytes before that end is an error.
//
// The info request runs on the main thread before the console's event loop
// starts, so it must not wait for ever: a connection has to be made within 30
// seconds, and a request during which less than one byte a second arrives for
// 60 seconds (a server that accepts and never answers included) is given up.
// So is one below the rate floor of every transfer (platform/rate_floor.h).
//
// Fetch may be called from any thread.
#pragma once

#include <chrono>
#include <string>

#include "updater/selfupdate/updater.h"

namespace updater::selfupdate {

class HTTPRequester final : public Requester {
 public:
  struct Limits {
    std::chrono::milliseconds connect{30000};
    std::chrono::seconds stall{60};
  };

  HTTPRequester() = default;
  explicit HTTPRequester(Limits limits) : limits_(limits) {}

  // The body of a 200 answer; a transport error unchanged; for any other
  // status "bad http status from URL: 404 Not Found".
  Result Fetch(const std::string& url) override;

 private:
  Limits limits_;
};

// The engine's default requester, used when an Updater has none.
HTTPRequester& DefaultHTTPRequester();

}  // namespace updater::selfupdate
