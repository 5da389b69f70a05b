// HostilePeer: a loopback HTTP peer that answers the way a hostile or broken
// server does: a head followed by a body that never ends, by a silence that
// never ends, or by a compressed bomb. Tests point a client at it and look at
// what the client did (its time, its memory, what it kept).
//
// Each connection is served on a thread of its own: the request's head (and
// as much body as its Content-Length announces) is read and recorded, then
// `start` is sent as given, then `repeat` again and again while the client
// reads (none when empty), and then, with `hold`, the connection stays open
// and silent; otherwise it is closed. Sending ends as soon as the client goes
// away. The destructor ends every connection at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

struct HostileAnswer {
  HostileAnswer(std::string start_bytes, std::string repeated = "", bool then_hold = false,
                std::chrono::milliseconds repeat_every = std::chrono::milliseconds(0))
      : start(std::move(start_bytes)),
        repeat(std::move(repeated)),
        hold(then_hold),
        every(repeat_every) {}

  std::string start;   // the head and the first body bytes, exactly as sent
  std::string repeat;  // sent again and again after `start`
  bool hold = false;   // the connection then stays open without a byte more
  // When set, `repeat` is sent once each time this passes (a trickle)
  // instead of as fast as the client reads.
  std::chrono::milliseconds every{0};

  // "HTTP/1.1 <status>" with `headers` (each "Name: value") and no length:
  // the body ends when the connection does.
  static std::string Head(const std::string& status, const std::vector<std::string>& headers = {});
};

class HostilePeer {
 public:
  explicit HostilePeer(HostileAnswer answer);
  ~HostilePeer();
  HostilePeer(const HostilePeer&) = delete;
  HostilePeer& operator=(const HostilePeer&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& path) const;
  // The head of every request received, as it came.
  std::vector<std::string> Requests() const;
  // Connections accepted, whether or not a request came on them.
  size_t Connections() const { return connections_; }
  // Body bytes sent after `start`, on all connections together.
  size_t RepeatedBytes() const { return repeated_; }

 private:
  void Accept();
  void Serve(int fd);

  HostileAnswer answer_;
  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<size_t> connections_{0};
  std::atomic<size_t> repeated_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::thread> servers_;
  std::thread acceptor_;
};

// A gzip member (RFC 1952) holding `text` followed by `count` copies of
// `fill`, made without compressing them one by one: a small file that unpacks
// to a huge one.
std::string GzipOf(const std::string& text, char fill, size_t count);
std::string GzipOfZeros(size_t zeros);
std::string GzipOfTextAndBlanks(const std::string& text, size_t blanks);

// The peak resident memory (VmHWM) of the calling process, in bytes, and its
// reset to the memory resident now.
size_t PeakResidentBytes();
void ResetPeakResident();

}  // namespace testing_support
