// The HTTP client for the system's GET requests and JSON POSTs.
//
// Every request takes its proxy from the environment (platform/proxy.h) and
// nothing else: libcurl's own reading of the environment never applies, and
// loopback never uses a proxy. Only http and https are spoken, for the first
// request and for every redirect (at most 10), and each address is sent as
// given, dot segments and all. Compressed answers are offered and decoded.
// Without a timeout a request has no overall time limit. The functions may be
// called from any thread; each call is independent. The first request sets up
// libcurl for the whole process (curl_global_init), once and for good.
//
// A request that gets an answer returns its status, headers and body (or hands
// the body to `sink` piece by piece), whatever the status; `err` is set only
// when no whole answer arrived ("connection refused", a time limit, a cut-off
// body, a body past `body_limit`, or the sink refusing a piece). An answer can
// be told to end early (`end_after_headers`, `body_end`): the transfer then
// stops there, the connection is dropped, and no error is set.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/rate_floor.h"

namespace platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Where an answer's body ends for its reader.
enum class HttpBodyEnd {
  kWhole,  // where the answer ends
  // With the body's first JSON value (platform/json_value_end.h): the transfer
  // stops there and nothing after it is read.
  kFirstJsonValue,
  // With the first JSON value and the blanks after it, up to the answer's end;
  // a byte other than a blank after the value is kept and ends the transfer at
  // once, so that a reader of exactly one value sees the text that follows.
  kOneJsonValue,
};

// The largest JSON answer (gateway, update info, manifests) that the system
// reads, decoded: far above any real one, small enough to hold in memory.
constexpr size_t kLargestJsonAnswer = size_t{4} << 20;

struct HttpRequestOptions {
  HttpHeaders headers;                   // sent as given, after the client's own
  std::chrono::milliseconds timeout{0};  // overall limit, connect to last byte; 0: none
  // Limit on making the connection, name lookup included; 0: the client's
  // default (300 seconds).
  std::chrono::milliseconds connect_timeout{0};
  // Ends a request during which less than one byte a second arrived for this
  // long, also while it waits for the answer to begin; 0: none. Unlike
  // `timeout` it never cuts off a slow answer that keeps coming; the rate
  // floor below ends one that comes too slowly.
  std::chrono::seconds stall_timeout{0};
  // The floor under the average rate (platform/rate_floor.h); a transfer that
  // falls below it ends with the floor's refusal as its error.
  RateFloor rate_floor = kNetworkRateFloor;
  // When set, the body is handed over piece by piece instead of being kept;
  // returning false aborts the transfer with an error.
  std::function<bool(std::string_view piece)> sink;
  // The most body bytes, counted after decoding, that are kept or handed to
  // `sink`; an answer that goes on past them ends with the error "the answer
  // is larger than N bytes". 0: no limit.
  size_t body_limit = 0;
  HttpBodyEnd body_end = HttpBodyEnd::kWhole;
  // Ends the exchange as soon as the final answer's status line and headers
  // are complete (interim answers and redirects that are followed go on): no
  // body byte is read or waited for.
  bool end_after_headers = false;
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
