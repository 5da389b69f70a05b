// The owner of one open descriptor of the system (a file, a socket, an epoll
// set, an eventfd, a pipe's end): it closes the descriptor when it goes, so
// that no path out of a function leaves one open. Internal to platform/; the
// layers above never see a descriptor. Moves, never copies; one thread at a
// time.
#pragma once

#include <utility>

namespace platform {

class Descriptor {
 public:
  Descriptor() = default;
  // Takes `fd`; a negative one (a failed open) owns nothing.
  explicit Descriptor(int fd) : fd_(fd < 0 ? -1 : fd) {}
  ~Descriptor() { Reset(); }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Closes the descriptor now (an error of close is not reported) and owns
  // nothing.
  void Reset();
  // Closes the descriptor now and owns nothing; false, with errno set, when
  // close failed (a write that only then proves lost). True when it owned
  // nothing.
  bool Close();
  // Hands the descriptor over (to a library that closes it) and owns nothing.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

}  // namespace platform
