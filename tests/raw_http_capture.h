// RawHttpCapture: a bare loopback HTTP listener that keeps each request's
// head exactly as it came, for the few checks the fake update server cannot
// make (its HTTP library drops headers whose value is empty).
//
// Every request is answered "200 OK" with the given body and the connection
// is closed. A thread of its own accepts connections; Requests() may be
// called from the test's thread at any time.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/fake_update_server.h"

namespace testing_support {

class RawHttpCapture {
 public:
  explicit RawHttpCapture(std::string body);
  ~RawHttpCapture();
  RawHttpCapture(const RawHttpCapture&) = delete;
  RawHttpCapture& operator=(const RawHttpCapture&) = delete;

  std::string Url(const std::string& path) const;
  // Requests with every header as sent, empty values included.
  std::vector<RecordedRequest> Requests() const;

 private:
  void Serve();

  std::string body_;
  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

}  // namespace testing_support
