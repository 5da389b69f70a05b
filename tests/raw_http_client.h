// RawHttpClient: one TCP connection to a loopback HTTP server, written and
// read byte for byte, for checks that a client library hides: several
// requests in one write, requests that never end, a connection kept open for
// a long time, the exact head of an answer.
//
// Answers are read by their framing (Content-Length; no body for HEAD and
// for 1xx, 204 and 304). Every read waits at most the given time.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace testing_support {

struct RawAnswer {
  int status = 0;
  std::string head;  // status line and header lines, up to the empty line
  std::string body;
  // The value of header `name` (case-insensitive); "" when absent.
  std::string Header(const std::string& name) const;
};

class RawHttpClient {
 public:
  // Connects to `host`:`port` (an IPv4 or IPv6 address) from `source` (any
  // when empty); connected() tells.
  explicit RawHttpClient(int port, const std::string& host = "127.0.0.1",
                         const std::string& source = "");
  ~RawHttpClient();
  RawHttpClient(const RawHttpClient&) = delete;
  RawHttpClient& operator=(const RawHttpClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // False when the bytes could not all be written (the server closed).
  bool Send(const std::string& bytes);
  // The next answer on the connection; nullopt when the connection ended or
  // nothing complete arrived within `timeout`.
  std::optional<RawAnswer> Read(bool head_request = false,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the server has closed the connection (end of stream or reset)
  // within `timeout`, once every byte already sent by it has been read.
  bool ClosedByServer(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // How the connection ended within `timeout`, once every byte already sent
  // by the server has been read.
  enum class Ending { kOpen, kClosed, kReset };
  Ending WaitForEnd(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  int fd() const { return fd_; }

 private:
  enum class Filled { kData, kTimeout, kEnd, kReset };
  // Appends what arrives within the time left.
  Filled Fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
};

}  // namespace testing_support
