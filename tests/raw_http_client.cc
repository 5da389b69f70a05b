/*
 * Holds one TCP connection and reads HTTP answers off it by hand. The constructor leaves fd_ at -1
 * on any failure, and connected() reports that. Send writes every byte, looping over partial
 * writes. Fill is the only place that waits for and receives bytes. Read, ClosedByServer and
 * WaitForEnd each call Fill until one deadline runs out. buffer_ keeps bytes across calls, so a
 * second answer that arrived with the first stays there for the next Read.
 */
#include "tests/raw_http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace testing_support {

// Scanning starts after the first CRLF, so the status line is never matched. The first matching
// line wins, and only leading spaces are stripped: "Content-Length:  12" gives "12".
std::string RawAnswer::Header(const std::string& name) const {
  auto lower = [](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
  };
  std::string wanted = lower(name) + ":";
  size_t at = head.find("\r\n");
  // The "at + 2 < head.size()" test stops when a CRLF ends the head, and an npos end ends the loop
  // after the last line.
  while (at != std::string::npos && at + 2 < head.size()) {
    size_t start = at + 2;
    size_t end = head.find("\r\n", start);
    std::string line =
        head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (lower(line.substr(0, wanted.size())) == wanted) {
      std::string value = line.substr(wanted.size());
      value.erase(0, value.find_first_not_of(' '));
      return value;
    }
    at = end;
  }
  return "";
}

// A colon in `host` selects IPv6, and `source` is bound only for IPv4, with port 0 so the system
// picks the local port.
RawHttpClient::RawHttpClient(int port, const std::string& host, const std::string& source) {
  bool v6 = host.find(':') != std::string::npos;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  int on = 1;
  // Nagle's delay is turned off, so each small Send leaves at once instead of waiting for earlier
  // data to be acknowledged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (!source.empty() && !v6) {
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      close(fd);
      return;
    }
  }
  int rc;
  if (v6) {
    sockaddr_in6 address = {};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, host.c_str(), &address.sin6_addr);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (rc != 0) {
    close(fd);
    return;
  }
  fd_ = fd;
}

RawHttpClient::~RawHttpClient() {
  if (fd_ >= 0) close(fd_);
}

bool RawHttpClient::Send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
    // Interrupted calls retry, and any other error or a zero return gives false.
    ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

RawHttpClient::Filled RawHttpClient::Fill(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // Truncating to milliseconds means less than 1 ms left already counts as a timeout. A poll error
  // is reported as kTimeout too.
  if (left.count() <= 0) return Filled::kTimeout;
  pollfd p = {fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return Filled::kTimeout;
  char chunk[65536];
  ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
  if (n < 0 && errno == ECONNRESET) return Filled::kReset;
  // A recv of 0 (orderly end) and any error other than a reset both count as kEnd.
  if (n <= 0) return Filled::kEnd;
  buffer_.append(chunk, static_cast<size_t>(n));
  return Filled::kData;
}

// The single deadline covers both the head and the body. Only Content-Length framing is used, and
// a missing header means an empty body.
std::optional<RawAnswer> RawHttpClient::Read(bool head_request, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (Fill(deadline) != Filled::kData) return std::nullopt;
  }
  RawAnswer answer;
  answer.head = buffer_.substr(0, end);
  // The status is read from offset 9, just past "HTTP/1.1 ": "HTTP/1.1 204 No Content" gives
  // atoi("204 No Content") = 204.
  if (answer.head.size() > 12) answer.status = std::atoi(answer.head.c_str() + 9);
  std::string length_text = answer.Header("Content-Length");
  size_t length = 0;
  bool bodyless =
      head_request || answer.status / 100 == 1 || answer.status == 204 || answer.status == 304;
  // std::stoull throws on a value that is not a number.
  if (!bodyless) length = length_text.empty() ? 0 : std::stoull(length_text);
  while (buffer_.size() < end + 4 + length) {
    if (Fill(deadline) != Filled::kData) return std::nullopt;
  }
  answer.body = buffer_.substr(end + 4, length);
  // Example: the blank line found at end = 40 with Content-Length 5 needs 49 buffered bytes, and
  // those 49 are erased, leaving any further bytes for the next Read.
  buffer_.erase(0, end + 4 + length);
  return answer;
}

bool RawHttpClient::ClosedByServer(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  Filled filled;
  // Bytes that arrive meanwhile are appended to buffer_, not thrown away.
  while ((filled = Fill(deadline)) == Filled::kData) {
  }
  return filled == Filled::kEnd || filled == Filled::kReset;
}

RawHttpClient::Ending RawHttpClient::WaitForEnd(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  Filled filled;
  while ((filled = Fill(deadline)) == Filled::kData) {
  }
  // Unlike ClosedByServer, this tells a reset apart from an orderly close.
  if (filled == Filled::kTimeout) return Ending::kOpen;
  return filled == Filled::kReset ? Ending::kReset : Ending::kClosed;
}

}  // namespace testing_support
