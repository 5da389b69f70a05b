/*
 * Serves fixed HTTP answers on loopback, builds gzip bombs and reads the process's peak memory,
 * for tests. The constructor opens the listener and the stop pipe and then starts Accept, which
 * gives each connection its own Serve thread. Serve reads the request with ReadRequest, records
 * its head under mutex_ and sends through SendAll. Every wait goes through WaitFor, which also
 * watches the pipe's read end, so the one byte the destructor writes ends every thread. GzipOf
 * deflates one megabyte of fill once and repeats those blocks, so the compressed output stays
 * small whatever the unpacked size.
 */
#include "tests/hostile_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <stdexcept>

#include "tests/test_support.h"

namespace testing_support {
namespace {

// Waits until `fd` is ready for `events` or the stop pipe is written; false on stop.
bool WaitFor(int fd, short events, int stop) {
  // Stop is checked before the socket, so the peer stops when both are ready; a failed poll is
  // retried, and the -1 timeout means no time limit.
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

// Sends all of `data`; false once the client has gone or the peer stops.
bool SendAll(int fd, const std::string& data, int stop) {
  size_t done = 0;
  while (done < data.size()) {
    if (!WaitFor(fd, POLLOUT, stop)) return false;
    // With MSG_NOSIGNAL, a client that has closed makes send fail with an error instead of raising
    // SIGPIPE, which would end the test process.
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// The request's head and as much body as its Content-Length announces.
std::string ReadRequest(int fd, int stop) {
  std::string data;
  char buffer[4096];
  size_t wanted = std::string::npos;
  for (;;) {
    size_t end = data.find("\r\n\r\n");
    if (end != std::string::npos && wanted == std::string::npos) {
      wanted = end + 4;
      std::string head = data.substr(0, end);
      // Names are lowercased so any spelling of Content-Length matches, and the leading CRLF keeps
      // the request line from matching. The 17 skips that search string. Example: a blank line at
      // 96 and "Content-Length: 20" give wanted = 96 + 4 + 20 = 120.
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t at = head.find("\r\ncontent-length:");
      if (at != std::string::npos) wanted += std::stoul(head.substr(at + 17));
    }
    if (data.size() >= wanted) return data;
    // A stop or a closed connection returns what has come so far, which may be short of wanted.
    if (!WaitFor(fd, POLLIN, stop)) return data;
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) return data;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return data;
    }
    data.append(buffer, static_cast<size_t>(n));
  }
}

// Raw deflate blocks for `data`, ending on a full flush: they refer to
// nothing before them, so copies of them can follow each other.
std::string IndependentBlocks(const std::string& data) {
  z_stream zs = {};
  // A window of -15 gives raw deflate with no zlib wrapper. Z_FULL_FLUSH, not Z_FINISH, marks no
  // block as final, so the caller can close the member itself.
  if (deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FULL_FLUSH);
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

std::string GzipOf(const std::string& text, char fill, size_t count) {
  constexpr size_t kPiece = 1 << 20;
  std::string member("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  uLong crc = crc32(0, nullptr, 0);
  if (!text.empty()) {
    member += IndependentBlocks(text);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
  }
  const std::string piece(kPiece, fill);
  const std::string blocks = IndependentBlocks(piece);
  const uLong piece_crc =
      crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(piece.data()), kPiece);
  // Each whole megabyte reuses the same blocks, and crc32_combine adds its CRC without hashing it
  // again. Example: count 3,000,000 gives two copies of the 1,048,576-byte piece and a rest of
  // 902,848 bytes.
  for (size_t i = 0; i < count / kPiece; ++i) {
    member += blocks;
    crc = crc32_combine(crc, piece_crc, kPiece);
  }
  const std::string rest(count % kPiece, fill);
  if (!rest.empty()) {
    member += IndependentBlocks(rest);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(rest.data()), static_cast<uInt>(rest.size()));
  }
  member += std::string("\x03\x00", 2);  // an empty final block
  const uint64_t size = text.size() + count;
  // The trailer holds the CRC-32 and then the low four bytes of the total size, both least
  // significant byte first.
  for (int i = 0; i < 4; ++i) member += static_cast<char>((crc >> (8 * i)) & 0xFF);
  for (int i = 0; i < 4; ++i) member += static_cast<char>((size >> (8 * i)) & 0xFF);
  return member;
}

std::string HostileAnswer::Head(const std::string& status,
                                const std::vector<std::string>& headers) {
  std::string head = "HTTP/1.1 " + status + "\r\n";
  for (const std::string& header : headers) head += header + "\r\n";
  return head + "Connection: close\r\n\r\n";
}

HostilePeer::HostilePeer(HostileAnswer answer) : answer_(std::move(answer)) {
  listener_ = ListenOnLoopback("hostile peer", &port_);
  if (pipe(stop_pipe_) != 0) throw std::runtime_error("hostile peer: cannot make a pipe");
  acceptor_ = std::thread([this] { Accept(); });
}

HostilePeer::~HostilePeer() {
  char byte = 0;
  // The byte is never read, so the pipe stays readable and every later WaitFor returns false. The
  // acceptor is joined first, so servers_ no longer grows while it is joined.
  ssize_t written = write(stop_pipe_[1], &byte, 1);
  (void)written;
  acceptor_.join();
  for (std::thread& server : servers_) server.join();
  close(listener_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
}

std::string HostilePeer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> HostilePeer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void HostilePeer::Accept() {
  while (WaitFor(listener_, POLLIN, stop_pipe_[0])) {
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    std::lock_guard<std::mutex> lock(mutex_);
    servers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void HostilePeer::Serve(int fd) {
  const int stop = stop_pipe_[0];
  std::string request = ReadRequest(fd, stop);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request.substr(0, request.find("\r\n\r\n")));
  }
  bool going = SendAll(fd, answer_.start, stop);
  // Many copies at a time, so that the peer sends as fast as the client
  // reads; a trickle sends one copy at a time.
  std::string copies;
  // Example: a 1,000-byte repeat with no trickle is batched 66 times into 66,000 bytes, the first
  // total at or past 64 KiB.
  while (!answer_.repeat.empty() && copies.size() < 64 * 1024 &&
         (answer_.every.count() == 0 || copies.empty())) {
    copies += answer_.repeat;
  }
  while (going && !copies.empty()) {
    going = SendAll(fd, copies, stop);
    if (going) repeated_ += copies.size();
    if (going && answer_.every.count() > 0) {
      pollfd pause = {stop, POLLIN, 0};
      // A timeout (0) goes on to the next copy; a stop or a poll error ends sending.
      going = poll(&pause, 1, static_cast<int>(answer_.every.count())) == 0;
    }
  }
  if (going && answer_.hold) {
    // Silent until the client closes or the peer stops.
    char buffer[4096];
    while (WaitFor(fd, POLLIN, stop) && recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
  }
  shutdown(fd, SHUT_RDWR);
  close(fd);
}

std::string GzipOfZeros(size_t zeros) { return GzipOf("", '\0', zeros); }

std::string GzipOfTextAndBlanks(const std::string& text, size_t blanks) {
  return GzipOf(text, ' ', blanks);
}

void ResetPeakResident() {
  std::ofstream clear("/proc/self/clear_refs");
  // Writing 5 here resets VmHWM to what is resident now.
  clear << "5";
}

size_t PeakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The value is in kB, and stoul stops at the unit; 0 when no such line exists.
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

}  // namespace testing_support
