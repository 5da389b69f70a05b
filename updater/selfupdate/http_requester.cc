/*
 * Fetches a URL with a plain GET through the shared HTTP client, bounded by the requester's
 * connect and stall limits, and returns a readable body only for status 200.
 */
#include "updater/selfupdate/http_requester.h"

#include <sstream>

#include "platform/http_client.h"

namespace updater::selfupdate {

Requester::Result HTTPRequester::Fetch(const std::string& url) {
  platform::HttpRequestOptions options;
  options.connect_timeout = limits_.connect;
  options.stall_timeout = limits_.stall;
  options.body_limit = platform::kLargestJsonAnswer;
  options.body_end = platform::HttpBodyEnd::kFirstJsonValue;
  platform::HttpResponse response = platform::HttpGet(url, options);
  // A transport failure comes back with no body.
  if (!response.err.ok()) return {nullptr, response.err};
  if (response.status != 200) {
    return {nullptr, Error("bad http status from " + url + ": " + response.status_line)};
  }
  return {std::make_unique<std::istringstream>(std::move(response.body)), Error()};
}

HTTPRequester& DefaultHTTPRequester() {
  // A function-local static is built on the first call and lives until exit. The language makes
  // that first construction thread-safe. It uses the default limits.
  static HTTPRequester requester;
  return requester;
}

}  // namespace updater::selfupdate
