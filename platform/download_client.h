// Download client: one HTTP GET whose body goes straight into a file.
//
// The download helper makes one client per call and sends the same request
// with it once per attempt. A client takes its proxy from the environment
// (platform/proxy.h) and nothing else; it offers compressed transfer and
// saves the decoded body, follows redirects (at most 10, http and https
// only), and sends a User-Agent of its own unless the request has one.
//
// For a status from 200 to 299 the missing folders of the destination are
// made (mode 0777 less the umask) and the file is created (mode 0666 less the
// umask) and filled as the body arrives; the body is never held whole in
// memory. Any other status ends the transfer with "server returned 404 Not
// Found" (the standard reason phrase) and creates no file. A lost connection
// or a body shorter than its announced length ends with an error and leaves
// the partial file. Get() returns only after the file has been closed.
//
// An attempt is bounded by its limits: connecting may take `connect_timeout`,
// a transfer that moves fewer than `low_speed_bytes` bytes a second for
// `low_speed_time` is abandoned as stalled, one whose average rate falls
// below `rate_floor` (platform/rate_floor.h) ends with the floor's refusal,
// and a body that goes on past `max_bytes` ends with "download: the body is
// larger than N bytes" (its file then holds no more than N bytes).
//
// A client is used by one thread at a time; clients on different threads are
// independent. The first client sets up libcurl for the whole process
// (curl_global_init), once and for good.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/rate_floor.h"

namespace platform {

struct DownloadLimits {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  long low_speed_bytes = 1;
  std::chrono::seconds low_speed_time{30};
  RateFloor rate_floor = kNetworkRateFloor;
  uint64_t max_bytes = 0;  // the largest body written; 0: no bound
};

struct DownloadRequest {
  std::string url;
  std::string destination;
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given; "" values too

  void AddHeader(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
  }
};

struct DownloadRequestResult {
  DownloadRequest request;
  Error err;
};

// A GET of `url` into `destination`; fails when `url` is not an http or
// https URL that can be parsed.
DownloadRequestResult NewDownloadRequest(std::string destination, std::string url);

struct DownloadResponse {
  Error err;                  // the transfer's error; empty on success
  bool has_response = false;  // an HTTP response (status line) arrived
  int status = 0;
  // The final response's headers in arrival order, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of the header `name` (compared without case), or "".
  std::string FirstHeader(std::string_view name) const;
};

class DownloadClient {
 public:
  explicit DownloadClient(DownloadLimits limits = {});
  ~DownloadClient();
  DownloadClient(const DownloadClient&) = delete;
  DownloadClient& operator=(const DownloadClient&) = delete;

  // Sends `request` once and waits until the transfer has ended and the
  // destination file is closed.
  DownloadResponse Get(const DownloadRequest& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The standard reason phrase of an HTTP status ("Not Found"), or "".
std::string StatusText(int status);

}  // namespace platform
