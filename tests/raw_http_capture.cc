/*
 * A loopback HTTP server run on a thread of its own. The constructor opens the listener and a stop
 * pipe before starting Serve, which polls both. For each connection, Serve reads up to the blank
 * line that ends the head, records the parsed head under the mutex, answers 200 with the fixed
 * body and closes the connection. The destructor writes one byte to the pipe to end that loop,
 * joins the thread, and only then closes the descriptors.
 */
#include "tests/raw_http_capture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace testing_support {
namespace {

// Splits the first line at its first two spaces, and the target at '?'. For example, "GET /a?x=1
// HTTP/1.1" gives method GET, path /a and query x=1.
RecordedRequest ParseHead(const std::string& head) {
  RecordedRequest request;
  size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  size_t space = first.find(' ');
  size_t second = first.find(' ', space + 1);
  request.method = first.substr(0, space);
  std::string target = first.substr(space + 1, second - space - 1);
  size_t question = target.find('?');
  request.path = target.substr(0, question);
  if (question != std::string::npos) request.query = target.substr(question + 1);
  size_t at = line_end + 2;
  while (at < head.size()) {
    size_t end = head.find("\r\n", at);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(at, end - at);
    at = end + 2;
    size_t colon = line.find(':');
    // Lines without a colon are dropped, while a header with an empty value is kept.
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    request.headers.emplace_back(line.substr(0, colon), value);
  }
  return request;
}

}  // namespace

RawHttpCapture::RawHttpCapture(std::string body) : body_(std::move(body)) {
  listener_ = ListenOnLoopback("raw capture", &port_);
  if (pipe(stop_pipe_) != 0) throw std::runtime_error("raw capture: cannot make a pipe");
  thread_ = std::thread([this] { Serve(); });
}

RawHttpCapture::~RawHttpCapture() {
  char byte = 0;
  ssize_t written = write(stop_pipe_[1], &byte, 1);
  (void)written;  // a full pipe already wakes the thread
  // The join comes before the closes because Serve may still be polling the listener.
  thread_.join();
  close(listener_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
}

std::string RawHttpCapture::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<RecordedRequest> RawHttpCapture::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void RawHttpCapture::Serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    // The stop is checked before accept, so a waiting connection is left unanswered once the pipe
    // fires.
    if (fds[1].revents != 0) return;
    int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    std::string head;
    char buffer[4096];
    // Only the head is read, and a request body is never consumed.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(connection, buffer, sizeof buffer);
      if (n <= 0) break;
      head.append(buffer, static_cast<size_t>(n));
    }
    size_t end = head.find("\r\n\r\n");
    // A peer that closes before sending a whole head gets no record and no answer.
    if (end != std::string::npos) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(ParseHead(head.substr(0, end)));
      }
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                           "\r\nConnection: close\r\n\r\n" + body_;
      size_t sent = 0;
      while (sent < answer.size()) {
        ssize_t n = write(connection, answer.data() + sent, answer.size() - sent);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
    }
    close(connection);
  }
}

}  // namespace testing_support
