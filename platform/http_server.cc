#include "platform/http_server.h"

#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/descriptor.h"
#include "platform/http_answers.h"
#include "platform/http_codec.h"
#include "platform/http_date.h"

namespace platform {
namespace {

using namespace http;

// What one client may hold. A request's head (request line and header lines)
// up to kHeadLimit; heads beyond kSmallHead draw on a pool shared by all
// connections, so that many large heads at once are refused instead of
// exhausting memory. Request bodies are read past, never kept, up to
// kBodyLimit; a longer one is refused.
constexpr size_t kHeadLimit = 64 * 1024;
constexpr size_t kSmallHead = 8 * 1024;
constexpr size_t kLargeHeadPool = 64 * 1024 * 1024;
constexpr uint64_t kBodyLimit = 1024 * 1024;
// After an answer that ends the connection, what the client still sends is
// read and dropped for a while (HttpServerOptions::linger, up to this many
// bytes), so that the answer reaches it instead of a reset.
constexpr uint64_t kLingerBytes = 4 * 1024 * 1024;
// Connections closed to make room that have not yet been closed by their
// thread, and refusals still being written or lingering: each holds a
// descriptor beyond the cap.
constexpr int kEvictingLimit = 64;
// A connection just accepted is not closed to make room before its client
// has had this long to send its request.
constexpr int64_t kFreshGraceNs = 100 * 1000 * 1000;
constexpr int kRefusalLimit = 64;
// Descriptors kept open on /dev/null, given up one at a time to refuse a
// client when the process has no other descriptor left.
constexpr size_t kSpareDescriptors = 2;
constexpr unsigned kMaxWorkers = 8;
constexpr size_t kReadSize = 64 * 1024;
constexpr size_t kIovecBatch = 256;

int64_t NowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Orders idle connections: finer than NowMs(), whose steps are a few
// milliseconds.
int64_t NowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// A peer's address: IPv4 as IPv4-mapped IPv6.
struct PeerKey {
  std::array<uint8_t, 16> bytes{};
  bool operator==(const PeerKey&) const = default;
};

struct PeerKeyHash {
  size_t operator()(const PeerKey& key) const {
    uint64_t a;
    uint64_t b;
    std::memcpy(&a, key.bytes.data(), 8);
    std::memcpy(&b, key.bytes.data() + 8, 8);
    return std::hash<uint64_t>()(a * 0x9E3779B97F4A7C15ull ^ b);
  }
};

PeerKey KeyOf(const sockaddr_storage& address) {
  PeerKey key;
  if (address.ss_family == AF_INET6) {
    std::memcpy(key.bytes.data(), &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, 16);
  } else if (address.ss_family == AF_INET) {
    key.bytes[10] = 0xff;
    key.bytes[11] = 0xff;
    std::memcpy(key.bytes.data() + 12, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, 4);
  }
  return key;
}

enum class Phase { kHead, kBody, kWrite, kLinger };

// idle_since of a connection that has a request in progress, and of one
// closed to make room.
constexpr int64_t kBusy = -1;
constexpr int64_t kEvicted = -2;

struct Connection {
  Descriptor fd;
  size_t slot = 0;       // index in its worker's list
  size_t peer_slot = 0;  // index in its peer's list (under the registry's lock)
  PeerKey peer;
  bool registered = false;  // counted against the cap (refusals are not)
  bool spare = false;       // holds a descriptor given up by the spares
  bool refusal = false;     // counted among the refusals under way
  Phase phase = Phase::kHead;
  std::string in;
  HeadFinder finder;
  bool large = false;            // holds a share of the large-head pool
  bool drained = false;          // the last read emptied the socket
  bool peer_ended = false;       // the client has sent its end (or the socket failed)
  bool awaiting_request = true;  // nothing of the next request yet
  bool kept_alive = false;       // has answered a request before
  bool chunked = false;
  ChunkedDecoder chunks{kBodyLimit};
  uint64_t body_left = 0;  // of a Content-Length body
  uint64_t lingered = 0;
  int64_t deadline = 0;
  // The time (NowNs) since which the connection has had no request in
  // progress (for one just accepted: the end of its grace), or kBusy, or
  // kEvicted. The owning thread moves it between idle and busy;
  // any thread may move it from idle to kEvicted under the registry's lock.
  std::atomic<int64_t> idle_since{kBusy};
  Answer out;
};

// Every counted connection by peer, for the cap and the per-peer share, and
// the choice of which idle one to close to make room. One lock, taken when a
// connection opens or closes, never per request.
class Registry {
 public:
  Registry(int cap, int share) : cap_(cap), share_(share) {}

  // Counts `c` in, making room when its peer or the server is full. False
  // when there is no room.
  bool Admit(Connection* c) {
    std::lock_guard<std::mutex> lock(mutex_);
    Peer& peer = peers_[c->peer];
    bool room =
        (peer.live < share_ || EvictOldest(&peer)) && (live_ < cap_ || EvictOldest(nullptr));
    if (!room) {
      if (peer.connections.empty()) peers_.erase(c->peer);
      return false;
    }
    c->peer_slot = peer.connections.size();
    peer.connections.push_back(c);
    ++peer.live;
    ++live_;
    c->registered = true;
    return true;
  }

  // Closes the oldest idle connection anywhere; for running out of
  // descriptors.
  bool MakeRoom() {
    std::lock_guard<std::mutex> lock(mutex_);
    return EvictOldest(nullptr);
  }

  // True while as many connections closed to make room are still open as
  // may be.
  bool Saturated() const { return evicting_.load(std::memory_order_relaxed) >= kEvictingLimit; }

  // Called before `c`'s descriptor is closed.
  void Remove(Connection* c) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = peers_.find(c->peer);
    Peer& peer = found->second;
    Connection* last = peer.connections.back();
    peer.connections[c->peer_slot] = last;
    last->peer_slot = c->peer_slot;
    peer.connections.pop_back();
    if (c->idle_since.load(std::memory_order_relaxed) == kEvicted) {
      --evicting_;
    } else {
      --peer.live;
      --live_;
    }
    if (peer.connections.empty()) peers_.erase(found);
    c->registered = false;
  }

 private:
  struct Peer {
    std::vector<Connection*> connections;
    int live = 0;  // not closed to make room
  };

  // Closes the connection idle the longest, of `peer` or of any peer: its
  // socket is shut, and its thread closes it on the wake-up that follows.
  bool EvictOldest(Peer* only) {
    if (evicting_ >= kEvictingLimit) return false;
    for (int attempt = 0; attempt < 4; ++attempt) {
      Connection* victim = nullptr;
      int64_t since = INT64_MAX;
      const int64_t now = NowNs();
      auto consider = [&](const Peer& peer) {
        for (Connection* c : peer.connections) {
          int64_t t = c->idle_since.load(std::memory_order_acquire);
          if (t >= 0 && t <= now && t < since) {
            since = t;
            victim = c;
          }
        }
      };
      if (only != nullptr) {
        consider(*only);
      } else {
        for (const auto& [key, peer] : peers_) consider(peer);
      }
      if (victim == nullptr) return false;
      if (!victim->idle_since.compare_exchange_strong(since, kEvicted)) continue;
      shutdown(victim->fd.get(), SHUT_RDWR);
      Peer& owner = peers_[victim->peer];
      --owner.live;
      --live_;
      ++evicting_;
      return true;
    }
    return false;
  }

  const int cap_;
  const int share_;
  std::mutex mutex_;
  std::unordered_map<PeerKey, Peer, PeerKeyHash> peers_;
  int live_ = 0;
  std::atomic<int> evicting_{0};
};

// What the serving threads share.
struct ServerState {
  ServerState(const ResourceBox& b, HttpServerOptions o)
      : box(b),
        options(o),
        registry(o.connection_cap,
                 o.peer_share > 0 ? o.peer_share : std::max(1, o.connection_cap / 2)) {}

  const ResourceBox& box;
  const HttpServerOptions options;
  Registry registry;
  Descriptor listener;
  Descriptor wake;  // eventfd: readable once Stop() was called
  int port = 0;
  std::atomic<bool> stopped{false};
  std::atomic<int> refusals{0};
  std::atomic<size_t> large_heads{0};
  std::mutex failure_mutex;
  Error failure;

  // Accepting stops (the listener leaves every thread's epoll set) while
  // there is no descriptor to take a newcomer, and resumes when one is
  // freed: a level-triggered listener would otherwise wake the threads
  // without end.
  std::mutex gate_mutex;
  std::vector<int> epolls;
  std::atomic<bool> paused{false};
  std::vector<Descriptor> spares;
  std::atomic<bool> spares_missing{false};
  // Held around every accept, so that the descriptor a spare gives up goes
  // to the accept that gave it up.
  std::mutex accept_mutex;
  // Never given up: what a spare's number is pointed at again when the
  // client it took is done, so that no accept can take the number between.
  Descriptor null_source;

  void Fail(Error err) {
    {
      std::lock_guard<std::mutex> lock(failure_mutex);
      if (failure.ok()) failure = std::move(err);
    }
    Wake();
  }
  void Wake() {
    uint64_t one = 1;
    if (wake.valid()) (void)!write(wake.get(), &one, sizeof one);
  }

  void PauseAccepting() {
    std::lock_guard<std::mutex> lock(gate_mutex);
    if (paused) return;
    for (int epoll : epolls) epoll_ctl(epoll, EPOLL_CTL_DEL, listener.get(), nullptr);
    paused = true;
  }
  void ResumeAccepting() {
    if (!paused.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> lock(gate_mutex);
    if (!paused) return;
    for (int epoll : epolls) AddListener(epoll);
    paused = false;
  }
  bool AddListener(int epoll) {
    epoll_event event = {};
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.ptr = nullptr;
    return epoll_ctl(epoll, EPOLL_CTL_ADD, listener.get(), &event) == 0;
  }

  // Opens the spares that are missing, as far as descriptors allow; true
  // while at least one spare is there to refuse a newcomer with.
  bool RestoreSpares() {
    if (!spares_missing.load(std::memory_order_relaxed)) return true;
    std::lock_guard<std::mutex> lock(gate_mutex);
    while (spares.size() < kSpareDescriptors) {
      Descriptor spare(open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!spare.valid()) break;
      spares.push_back(std::move(spare));
    }
    spares_missing = spares.size() < kSpareDescriptors;
    return !spares.empty();
  }

  // Turns the descriptor of a client that a spare took back into a spare
  // (closing the client's socket).
  void ReturnSpare(Descriptor& fd) {
    std::lock_guard<std::mutex> lock(gate_mutex);
    // Whole again already when the spare was replaced meanwhile: the socket
    // is simply closed.
    if (spares.size() >= kSpareDescriptors || !null_source.valid() ||
        dup3(null_source.get(), fd.get(), O_CLOEXEC) < 0) {
      return;
    }
    spares.push_back(std::move(fd));
    if (spares.size() >= kSpareDescriptors) spares_missing = false;
  }

  // Gives up one spare; false when none is left.
  bool TakeSpare() {
    std::lock_guard<std::mutex> lock(gate_mutex);
    if (spares.empty()) return false;
    spares.pop_back();
    spares_missing = true;
    return true;
  }
};

// The tag of the eventfd in an epoll set; the listener's is nullptr.
char kWakeTag;

// One serving thread: accepts connections from the shared listener and
// answers them, every socket non-blocking, all waits in one epoll set.
class Worker {
 public:
  explicit Worker(ServerState& server) : server_(server), scratch_(kReadSize) {
    auto shortest =
        std::min({server.options.head_timeout, server.options.keepalive_timeout,
                  server.options.body_timeout, server.options.send_timeout, server.options.linger});
    tick_ms_ = static_cast<int>(std::clamp<int64_t>(shortest.count() / 4, 5, 1000));
  }
  ~Worker() {
    while (!connections_.empty()) Close(connections_.back().get());
  }

  Error Open() {
    epoll_ = Descriptor(epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_.valid()) return OsError("epoll_create1", "", errno);
    {
      std::lock_guard<std::mutex> lock(server_.gate_mutex);
      if (!server_.paused && !server_.AddListener(epoll_.get())) {
        return OsError("epoll_ctl", "", errno);
      }
      server_.epolls.push_back(epoll_.get());
    }
    epoll_event wake_event = {};
    wake_event.events = EPOLLIN;
    wake_event.data.ptr = &kWakeTag;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, server_.wake.get(), &wake_event) != 0) {
      return OsError("epoll_ctl", "", errno);
    }
    return Error();
  }

  void Run() {
    epoll_event events[256];
    int64_t last_sweep = NowMs();
    for (;;) {
      int n = epoll_wait(epoll_.get(), events, 256, tick_ms_);
      if (n < 0) {
        if (errno == EINTR) continue;
        server_.Fail(
            OsError("serve tcp :" + std::to_string(server_.port) + ": epoll_wait", "", errno));
        return;
      }
      now_ = NowMs();
      for (int i = 0; i < n; ++i) {
        void* tag = events[i].data.ptr;
        if (tag == &kWakeTag) return;
        if (tag == nullptr) {
          Accept();
          continue;
        }
        auto* c = static_cast<Connection*>(tag);
        c->drained = false;
        if (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c->peer_ended = true;
        Drive(c);
      }
      if (now_ - last_sweep >= tick_ms_) {
        last_sweep = now_;
        Sweep();
        // Descriptors may have been freed elsewhere in the process.
        if (server_.RestoreSpares()) server_.ResumeAccepting();
      }
    }
  }

 private:
  void Accept() {
    for (int i = 0; i < 64; ++i) {
      if (server_.paused.load(std::memory_order_relaxed)) return;
      if (server_.registry.Saturated()) {
        // Room is being made: newcomers wait in the backlog until it is.
        server_.PauseAccepting();
        if (!server_.registry.Saturated()) server_.ResumeAccepting();
        return;
      }
      sockaddr_storage address = {};
      socklen_t length = sizeof address;
      int fd;
      {
        std::lock_guard<std::mutex> lock(server_.accept_mutex);
        fd = accept4(server_.listener.get(), reinterpret_cast<sockaddr*>(&address), &length,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
      }
      if (fd < 0) {
        switch (errno) {
          case EAGAIN:
            return;
          case EINTR:
          case ECONNABORTED:
          case EPROTO:
          case EPERM:
          case ENETDOWN:
          case ENOPROTOOPT:
          case EHOSTDOWN:
          case ENONET:
          case EHOSTUNREACH:
          case EOPNOTSUPP:
          case ENETUNREACH:
          case ETIMEDOUT:
            continue;
          case EMFILE:
          case ENFILE:
          case ENOBUFS:
          case ENOMEM:
            OutOfDescriptors();
            return;
          default:
            server_.Fail(
                OsError("serve tcp :" + std::to_string(server_.port) + ": accept", "", errno));
            return;
        }
      }
      auto c = std::make_unique<Connection>();
      c->fd = Descriptor(fd);
      c->peer = KeyOf(address);
      c->idle_since.store(NowNs() + kFreshGraceNs, std::memory_order_relaxed);
      if (!server_.registry.Admit(c.get())) {
        c->idle_since.store(kBusy, std::memory_order_relaxed);
        Refuse(std::move(c));
        continue;
      }
      Add(std::move(c), now_ + server_.options.head_timeout.count());
    }
  }

  // No descriptor for the client waiting: an idle connection is closed to
  // make room, or a spare descriptor takes the client to refuse it; in any
  // case accepting waits until a descriptor is free again.
  void OutOfDescriptors() {
    if (server_.registry.MakeRoom()) {
      server_.PauseAccepting();
      return;
    }
    std::unique_lock<std::mutex> accepting(server_.accept_mutex);
    if (server_.TakeSpare()) {
      int fd = accept4(server_.listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      accepting.unlock();
      if (fd >= 0) {
        auto c = std::make_unique<Connection>();
        c->fd = Descriptor(fd);
        c->spare = true;
        Refuse(std::move(c));
        return;
      }
    }
    if (accepting.owns_lock()) accepting.unlock();
    // Resumed once a descriptor is freed and a spare is there again.
    server_.PauseAccepting();
    if (server_.RestoreSpares()) server_.ResumeAccepting();
  }

  // Tells the client 503; its request is read before the close.
  void Refuse(std::unique_ptr<Connection> c) {
    if (server_.refusals.fetch_add(1) >= kRefusalLimit) {
      server_.refusals.fetch_sub(1);
      // Too many refusals under way: the answer is sent as it goes, and
      // accepting waits for them to end.
      BuildRefusal(503, Date(), c->out);
      (void)!send(c->fd.get(), c->out.head().data(), c->out.head().size(),
                  MSG_NOSIGNAL | MSG_DONTWAIT);
      if (c->spare) server_.ReturnSpare(c->fd);
      c.reset();
      server_.PauseAccepting();
      return;
    }
    c->refusal = true;
    BuildRefusal(503, Date(), c->out);
    c->phase = Phase::kWrite;
    Connection* raw = c.get();
    if (Add(std::move(c), now_ + server_.options.send_timeout.count())) Drive(raw);
  }

  // False when the connection could not be watched (it is closed then).
  bool Add(std::unique_ptr<Connection> c, int64_t deadline) {
    int on = 1;
    setsockopt(c->fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    c->deadline = deadline;
    epoll_event event = {};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.ptr = c.get();
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, c->fd.get(), &event) != 0) {
      Release(std::move(c));
      return false;
    }
    c->slot = connections_.size();
    connections_.push_back(std::move(c));
    return true;
  }

  void Release(std::unique_ptr<Connection> c) {
    // Out of the epoll set before the close: a child process started
    // meanwhile may still hold the socket, and its events would then come
    // for a connection that is gone.
    epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c->fd.get(), nullptr);
    if (c->large) server_.large_heads.fetch_sub(kHeadLimit);
    if (c->registered) server_.registry.Remove(c.get());
    if (c->spare) server_.ReturnSpare(c->fd);
    bool refusal = c->refusal;
    c.reset();
    if (refusal) server_.refusals.fetch_sub(1);
    // The spares first: while none is left, accepting stays paused, so that
    // the descriptor just freed is not taken by a newcomer.
    if (server_.RestoreSpares()) server_.ResumeAccepting();
  }

  void Close(Connection* c) {
    std::unique_ptr<Connection> owned = std::move(connections_[c->slot]);
    if (c->slot + 1 != connections_.size()) {
      connections_[c->slot] = std::move(connections_.back());
      connections_[c->slot]->slot = c->slot;
    }
    connections_.pop_back();
    Release(std::move(owned));
  }

  void Sweep() {
    for (size_t i = connections_.size(); i-- > 0;) {
      Connection* c = connections_[i].get();
      if (now_ >= c->deadline && c->phase == Phase::kWrite) {
        // A client that stopped taking its answer: reset, so that what is
        // left of the answer is not kept for it in the kernel.
        linger reset = {1, 0};
        setsockopt(c->fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        Close(c);
      } else if (now_ >= c->deadline || c->idle_since.load(std::memory_order_relaxed) == kEvicted) {
        Close(c);
      }
    }
  }

  const std::string& Date() {
    time_t wall = time(nullptr);
    if (wall != date_time_) {
      date_time_ = wall;
      date_ = WriteHttpDate(std::chrono::sys_seconds(std::chrono::seconds(wall)));
    }
    return date_;
  }

  // The connection has a request in progress; false when it was closed to
  // make room meanwhile.
  static bool MarkBusy(Connection* c) {
    int64_t since = c->idle_since.load(std::memory_order_relaxed);
    if (since == kBusy) return true;
    if (since == kEvicted) return false;
    return c->idle_since.compare_exchange_strong(since, kBusy);
  }

  enum class ReadResult { kData, kAgain, kEnd };

  // Appends what the socket holds (up to kReadSize) to the connection's input.
  ReadResult ReadMore(Connection* c) {
    if (c->drained && !c->peer_ended) return ReadResult::kAgain;
    for (;;) {
      ssize_t n = recv(c->fd.get(), scratch_.data(), scratch_.size(), 0);
      if (n > 0) {
        if (static_cast<size_t>(n) < scratch_.size()) c->drained = true;
        if (c->phase == Phase::kLinger) {
          c->lingered += static_cast<uint64_t>(n);
          return c->lingered > kLingerBytes ? ReadResult::kEnd : ReadResult::kData;
        }
        if (c->phase == Phase::kBody) c->deadline = now_ + server_.options.body_timeout.count();
        c->in.append(scratch_.data(), static_cast<size_t>(n));
        return ReadResult::kData;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        c->drained = true;
        return ReadResult::kAgain;
      }
      return ReadResult::kEnd;
    }
  }

  enum class WriteResult { kDone, kAgain, kFailed };

  // Sends as much of the answer as the socket takes: the head and the box's
  // bytes in one call, straight from where they lie.
  WriteResult WriteOut(Connection* c) {
    Answer& out = c->out;
    iovec batch[kIovecBatch];
    while (!out.finished()) {
      size_t count = std::min(out.pending_count(), kIovecBatch);
      const Piece* pieces = out.pending();
      for (size_t i = 0; i < count; ++i) {
        batch[i].iov_base = const_cast<char*>(pieces[i].data);
        batch[i].iov_len = pieces[i].size;
      }
      msghdr message = {};
      message.msg_iov = batch;
      message.msg_iovlen = count;
      // A peer that has gone must not raise SIGPIPE in the whole process.
      ssize_t n = sendmsg(c->fd.get(), &message, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return WriteResult::kAgain;
        return WriteResult::kFailed;
      }
      c->deadline = now_ + server_.options.send_timeout.count();
      out.Advance(static_cast<size_t>(n));
    }
    return WriteResult::kDone;
  }

  // Replaces whatever answer was prepared with one of the server's own that
  // ends the connection.
  void Refusal(Connection* c, int status) {
    BuildRefusal(status, Date(), c->out);
    StartWrite(c);
  }

  void StartWrite(Connection* c) {
    c->phase = Phase::kWrite;
    c->deadline = now_ + server_.options.send_timeout.count();
  }

  void LeaveLargePool(Connection* c) {
    if (c->large) {
      server_.large_heads.fetch_sub(kHeadLimit);
      c->large = false;
    }
  }

  // Looks for a whole head in the input; when there is one, prepares its
  // answer and returns true.
  bool TakeHead(Connection* c) {
    std::string& in = c->in;
    if (c->finder.Feed(in) == HeadFinder::Result::kMore) {
      size_t pending = c->finder.pending(in);
      if (pending > kHeadLimit) {
        Refusal(c, 431);
        return true;
      }
      if (pending > kSmallHead && !c->large) {
        if (server_.large_heads.fetch_add(kHeadLimit) + kHeadLimit > kLargeHeadPool) {
          server_.large_heads.fetch_sub(kHeadLimit);
          Refusal(c, 431);
          return true;
        }
        c->large = true;
      }
      return false;
    }
    size_t begin = c->finder.begin();
    size_t end = c->finder.end();
    c->finder.Reset();
    if (end - begin > kHeadLimit + 4) {
      Refusal(c, 431);
      return true;
    }
    Request req;
    if (!ParseHead(std::string_view(in).substr(begin, end - begin), req)) {
      Refusal(c, 400);
      return true;
    }
    BuildAnswer(server_.box, req, Date(), c->out);
    StartWrite(c);
    if (req.content_length && *req.content_length > kBodyLimit) {
      Refusal(c, 413);
    } else if (req.chunked || (req.content_length && *req.content_length > 0)) {
      c->phase = Phase::kBody;
      c->deadline = now_ + server_.options.body_timeout.count();
      c->chunked = req.chunked;
      c->chunks = ChunkedDecoder(kBodyLimit);
      c->body_left = req.chunked ? 0 : *req.content_length;
      if (req.expect_continue) {
        static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        (void)!send(c->fd.get(), kContinue, sizeof kContinue - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    }
    in.erase(0, end);
    LeaveLargePool(c);
    if (in.empty() && in.capacity() > 2 * kSmallHead) std::string().swap(in);
    return true;
  }

  // Reads past the request's body as far as the input goes.
  ChunkedDecoder::Result SkipBody(Connection* c) {
    std::string& in = c->in;
    if (!c->chunked) {
      auto n = static_cast<size_t>(std::min<uint64_t>(c->body_left, in.size()));
      in.erase(0, n);
      c->body_left -= n;
      return c->body_left == 0 ? ChunkedDecoder::Result::kDone : ChunkedDecoder::Result::kMore;
    }
    size_t consumed = 0;
    ChunkedDecoder::Result result = c->chunks.Feed(in, consumed);
    in.erase(0, consumed);
    return result;
  }

  // Reads more for the current phase. False when the drive has to stop:
  // nothing more now, or the connection has ended (and is closed).
  bool ReadOrStop(Connection* c) {
    switch (ReadMore(c)) {
      case ReadResult::kData:
        if (c->awaiting_request && c->phase == Phase::kHead) {
          // The first byte of a request: the whole head is due from now.
          c->awaiting_request = false;
          if (c->kept_alive) c->deadline = now_ + server_.options.head_timeout.count();
          if (!MarkBusy(c)) break;
        }
        return true;
      case ReadResult::kAgain:
        return false;
      case ReadResult::kEnd:
        break;
    }
    Close(c);
    return false;
  }

  // The answer is written: the connection ends, or waits for the next
  // request.
  void Answered(Connection* c) {
    if (c->out.closes()) {
      shutdown(c->fd.get(), SHUT_WR);
      c->phase = Phase::kLinger;
      c->in.clear();
      c->deadline = now_ + server_.options.linger.count();
      return;
    }
    c->out.Clear();
    c->phase = Phase::kHead;
    c->kept_alive = true;
    if (c->in.empty()) {
      c->awaiting_request = true;
      c->deadline = now_ + server_.options.keepalive_timeout.count();
      c->idle_since.store(NowNs(), std::memory_order_release);
    } else {
      c->deadline = now_ + server_.options.head_timeout.count();
    }
  }

  // Takes the connection as far as its socket allows.
  void Drive(Connection* c) {
    if (c->idle_since.load(std::memory_order_relaxed) == kEvicted) {
      Close(c);
      return;
    }
    for (;;) {
      switch (c->phase) {
        case Phase::kHead:
          if (!TakeHead(c) && !ReadOrStop(c)) return;
          break;
        case Phase::kBody:
          switch (SkipBody(c)) {
            case ChunkedDecoder::Result::kDone:
              StartWrite(c);
              break;
            case ChunkedDecoder::Result::kTooLarge:
              Refusal(c, 413);
              break;
            case ChunkedDecoder::Result::kBad:
              Refusal(c, 400);
              break;
            case ChunkedDecoder::Result::kMore:
              if (!ReadOrStop(c)) return;
          }
          break;
        case Phase::kWrite:
          switch (WriteOut(c)) {
            case WriteResult::kAgain:
              return;
            case WriteResult::kFailed:
              Close(c);
              return;
            case WriteResult::kDone:
              Answered(c);
          }
          break;
        case Phase::kLinger:
          if (!ReadOrStop(c)) return;
          break;
      }
    }
  }

  ServerState& server_;
  Descriptor epoll_;
  std::vector<char> scratch_;
  std::vector<std::unique_ptr<Connection>> connections_;
  int tick_ms_ = 1000;
  int64_t now_ = NowMs();
  time_t date_time_ = 0;
  std::string date_;
};

}  // namespace

struct HttpFileServer::Impl : ServerState {
  using ServerState::ServerState;
};

HttpFileServer::HttpFileServer(const ResourceBox& box, HttpServerOptions options)
    : impl_(std::make_unique<Impl>(box, options)) {
  impl_->wake = Descriptor(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  impl_->null_source = Descriptor(open("/dev/null", O_RDONLY | O_CLOEXEC));
  impl_->spares_missing = true;
  impl_->RestoreSpares();
}

HttpFileServer::~HttpFileServer() { Stop(); }

Error HttpFileServer::Listen(int port) {
  std::string where = "listen tcp :" + std::to_string(port);
  // Room for every connection the cap allows, where the system lets us.
  rlimit files;
  auto wanted = static_cast<rlim_t>(impl_->options.connection_cap) + 256u;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < wanted) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, wanted);
    setrlimit(RLIMIT_NOFILE, &files);
  }
  int failure = 0;
  for (int family : {AF_INET6, AF_INET}) {
    Descriptor fd(socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      failure = errno;
      continue;
    }
    int on = 1;
    int off = 0;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int rc;
    if (family == AF_INET6) {
      // One socket for IPv6 and IPv4.
      setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      sockaddr_in6 address = {};
      address.sin6_family = AF_INET6;
      address.sin6_addr = in6addr_any;
      address.sin6_port = htons(static_cast<uint16_t>(port));
      rc = bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
      sockaddr_in address = {};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_ANY);
      address.sin_port = htons(static_cast<uint16_t>(port));
      rc = bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    if (rc != 0) {
      failure = errno;
      // Only a machine without IPv6 tries again on IPv4.
      if (family == AF_INET6 && (failure == EAFNOSUPPORT || failure == EADDRNOTAVAIL)) continue;
      return OsError(where + ": bind", "", failure);
    }
    if (::listen(fd.get(), SOMAXCONN) != 0) {
      return OsError(where + ": listen", "", errno);
    }
    sockaddr_storage bound = {};
    socklen_t length = sizeof bound;
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length);
    impl_->port =
        ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    impl_->listener = std::move(fd);
    return Error();
  }
  return OsError(where + ": socket", "", failure);
}

int HttpFileServer::port() const { return impl_->port; }

Error HttpFileServer::Serve() {
  if (impl_->stopped) return Error();
  if (!impl_->listener.valid() || !impl_->wake.valid()) {
    return Error("serve tcp :" + std::to_string(impl_->port) + ": not listening");
  }
  unsigned count = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxWorkers);
  std::vector<std::unique_ptr<Worker>> workers;
  for (unsigned i = 0; i < count; ++i) {
    auto worker = std::make_unique<Worker>(*impl_);
    if (Error err = worker->Open(); !err.ok()) {
      impl_->Fail(Error("serve tcp :" + std::to_string(impl_->port) + ": " + err.message()));
      break;
    }
    workers.push_back(std::move(worker));
  }
  std::vector<std::thread> threads;
  for (auto& worker : workers) threads.emplace_back([w = worker.get()] { w->Run(); });
  for (auto& thread : threads) thread.join();
  {
    // The threads' epoll sets go with them.
    std::lock_guard<std::mutex> lock(impl_->gate_mutex);
    impl_->epolls.clear();
    impl_->paused = false;
  }
  workers.clear();
  std::lock_guard<std::mutex> lock(impl_->failure_mutex);
  if (!impl_->failure.ok()) return impl_->failure;
  return Error();
}

void HttpFileServer::Stop() {
  impl_->stopped = true;
  impl_->Wake();
}

}  // namespace platform
