// The HTTP client for the system's GET requests and JSON POSTs.
//
// Every request takes its proxy from the environment (platform/proxy.h) and
// never uses one for loopback. Redirects are followed; compressed answers are
// offered and decoded. Without a timeout a request has no overall time limit.
// The functions may be called from any thread; each call is independent.
//
// A request that gets an answer returns its status, headers and body (or hands
// the body to `sink` piece by piece), whatever the status; `err` is set only
// when no whole answer arrived ("connection refused", a time limit, a cut-off
// body, or the sink refusing a piece).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequestOptions {
  HttpHeaders headers;                   // sent as given, after the client's own
  std::chrono::milliseconds timeout{0};  // overall limit, connect to last byte; 0: none
  // Limit on making the connection, name lookup included; 0: the client's
  // default (300 seconds).
  std::chrono::milliseconds connect_timeout{0};
  // Ends a request during which less than one byte a second arrived for this
  // long, also while it waits for the answer to begin; 0: none. Unlike
  // `timeout` it never cuts off a slow answer that keeps coming.
  std::chrono::seconds stall_timeout{0};
  // When set, the body is handed over piece by piece instead of being kept;
  // returning false aborts the transfer with an error.
  std::function<bool(std::string_view piece)> sink;
};

struct HttpResponse {
  int status = 0;  // 0 when no answer arrived
  // The status code and reason as the server sent them ("404 Not Found").
  std::string status_line;
  HttpHeaders headers;
  std::string body;  // empty when a sink took it
  Error err;
};

// Whether a request to `url` can be made at all: an absolute http or https
// address of valid form. The error reads 'parse "<url>": <why>'.
Error CheckURL(const std::string& url);

HttpResponse HttpGet(const std::string& url, const HttpRequestOptions& options = {});

// POSTs `body` with the header Content-Type: `content_type`.
HttpResponse HttpPost(const std::string& url, std::string_view body,
                      const std::string& content_type, const HttpRequestOptions& options = {});

}  // namespace platform
