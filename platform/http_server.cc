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
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http_request.h"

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
constexpr size_t kChunkLineLimit = 4 * 1024;
// Open connections at once; further ones are told 503 and closed.
constexpr int kConnectionCap = 4096;
// A connection on which no byte moves either way for this long belongs to a
// peer that has vanished.
constexpr int64_t kIdleLimitSeconds = 3600;
// After an answer that ends the connection, what the client still sends is
// read and dropped for a while, so that the answer reaches it instead of a
// reset.
constexpr int64_t kLingerSeconds = 2;
constexpr uint64_t kLingerBytes = 4 * 1024 * 1024;
// More parts than this (after overlapping and adjacent ranges are merged)
// and the range request is ignored: the whole file is smaller than such an
// answer would be.
constexpr size_t kRangePartLimit = 64;
constexpr unsigned kMaxWorkers = 8;
constexpr size_t kReadSize = 64 * 1024;

std::string ContentTypeFor(const std::string& name) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".zip", "application/zip"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
  };
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) {
    std::string extension = name.substr(dot);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [ext, type] : kTypes) {
      if (extension == ext) return type;
    }
  }
  return "application/octet-stream";
}

std::string HtmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string UrlEscape(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::strchr("-_.~/!$&'()*+,;=:@", c) != nullptr) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 416:
      return "Requested Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Service Unavailable";
  }
}

// An answer being written: its head (with any body of the server's own),
// and views of the box's bytes. `extra` holds the delimiters of a
// multi-part answer.
struct Answer {
  std::string head;
  std::string extra;
  std::vector<iovec> pieces;
  size_t next = 0;
  bool close = false;

  void Clear() {
    head.clear();
    extra.clear();
    pieces.clear();
    next = 0;
    close = false;
  }
};

// Builds the answer to one request.
class AnswerBuilder {
 public:
  AnswerBuilder(const ResourceBox& box, const Request& req, const std::string& date, Answer& out)
      : box_(box), req_(req), date_(date), out_(out) {
    head_only_ = req.method == "HEAD";
  }

  void Build() {
    std::string_view query;
    std::optional<std::string> raw = TargetPath(req_.target, query);
    if (req_.method == "OPTIONS" && req_.target == "*") {
      Start(200);
      Finish(0);
      return;
    }
    if (!raw) {
      Text(400, "400 Bad Request", true);
      return;
    }
    std::string path = CleanPath(*raw);
    constexpr std::string_view kIndex = "/index.html";
    if (path.size() >= kIndex.size() &&
        path.compare(path.size() - kIndex.size(), kIndex.size(), kIndex) == 0) {
      Redirect(path.substr(0, path.size() - kIndex.size() + 1), query);
      return;
    }
    bool folder_form = path.size() > 1 && path.back() == '/';
    std::string name = path.substr(1, folder_form ? path.size() - 2 : std::string::npos);
    if (const BoxFile* file = box_.FindFile(name)) {
      if (folder_form) {
        Redirect("/" + name, query);
        return;
      }
      File(*file);
      return;
    }
    if (const BoxFolder* folder = box_.FindFolder(name)) {
      if (!folder_form && !name.empty()) {
        Redirect("/" + name + "/", query);
        return;
      }
      std::string index_path = name.empty() ? "index.html" : name + "/index.html";
      if (const BoxFile* index = box_.FindFile(index_path)) {
        File(*index);
        return;
      }
      Listing(*folder);
      return;
    }
    Text(404, "404 page not found\n", false);
  }

  // A plain-text answer of the server's own.
  void Text(int status, std::string_view body, bool close) {
    out_.close = out_.close || close;
    Start(status);
    Header("Content-Type", "text/plain; charset=utf-8");
    Header("X-Content-Type-Options", "nosniff");
    Finish(body.size());
    InlineBody(body);
  }

 private:
  void Start(int status) {
    out_.head = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
    out_.pieces.clear();
    out_.extra.clear();
  }
  void Header(std::string_view name, std::string_view value) {
    out_.head.append(name).append(": ").append(value).append("\r\n");
  }
  // Ends the head; `length` is the body's length, or -1 for none.
  void Finish(int64_t length) {
    if (length >= 0) Header("Content-Length", std::to_string(length));
    Header("Date", date_);
    if (out_.close || req_.close) {
      Header("Connection", "close");
    } else if (req_.http10) {
      Header("Connection", "keep-alive");
    }
    out_.head += "\r\n";
    out_.pieces = {{out_.head.data(), out_.head.size()}};
  }
  void Body(std::string_view bytes) {
    if (head_only_ || bytes.empty()) return;
    out_.pieces.push_back({const_cast<char*>(bytes.data()), bytes.size()});
  }
  // A body of the server's own, written with the head.
  void InlineBody(std::string_view bytes) {
    if (!head_only_) out_.head += bytes;
    out_.pieces = {{out_.head.data(), out_.head.size()}};
  }

  void Redirect(const std::string& location, std::string_view query) {
    Start(301);
    std::string target = location;
    if (!query.empty()) {
      // Appended piece by piece: "?" + std::string(query) trips GCC 12's -Wrestrict.
      target += '?';
      target += query;
    }
    Header("Location", target);
    Finish(0);
  }

  // Answers 304 or 412 when the request's conditions on the time say so.
  bool AnsweredByConditions(BoxTime modified) {
    if (modified == BoxTime()) return false;
    time_t when = std::chrono::system_clock::to_time_t(modified);
    if (!req_.if_unmodified_since.empty()) {
      auto limit = ParseHttpDate(req_.if_unmodified_since);
      if (limit && when > *limit) {
        Start(412);
        Finish(0);
        return true;
      }
    }
    if ((req_.method == "GET" || head_only_) && !req_.if_modified_since.empty()) {
      auto since = ParseHttpDate(req_.if_modified_since);
      if (since && when <= *since) {
        Start(304);
        Header("Last-Modified", HttpDate(modified));
        Finish(-1);
        return true;
      }
    }
    return false;
  }

  // Ranges apply to GET and HEAD, and only while If-Range names the file's
  // time.
  bool RangesApply(const BoxFile& file) const {
    if (req_.range.empty() || (req_.method != "GET" && !head_only_)) return false;
    if (req_.if_range.empty()) return true;
    auto when = ParseHttpDate(req_.if_range);
    return when && file.modified != BoxTime() &&
           *when == std::chrono::system_clock::to_time_t(file.modified);
  }

  void File(const BoxFile& file) {
    if (AnsweredByConditions(file.modified)) return;
    std::string type = ContentTypeFor(file.path);
    std::string_view bytes = file.bytes;
    const uint64_t size = bytes.size();
    std::vector<ByteRange> ranges;
    if (RangesApply(file)) {
      RangeResult result = ParseRanges(req_.range, size, ranges);
      if (result != RangeResult::kRanges) {
        Start(416);
        if (result == RangeResult::kNoOverlap) {
          Header("Content-Range", "bytes */" + std::to_string(size));
        }
        Finish(0);
        return;
      }
      if (ranges.size() > kRangePartLimit) ranges.clear();
    }
    if (ranges.size() == 1) {
      const ByteRange& r = ranges[0];
      Start(206);
      Header("Accept-Ranges", "bytes");
      Header("Content-Range", "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) +
                                  "/" + std::to_string(size));
      Header("Content-Type", type);
      LastModified(file.modified);
      Finish(static_cast<int64_t>(r.last - r.first + 1));
      Body(bytes.substr(r.first, r.last - r.first + 1));
      return;
    }
    if (ranges.size() > 1) {
      MultiPart(file, type, ranges);
      return;
    }
    Start(200);
    Header("Accept-Ranges", "bytes");
    Header("Content-Type", type);
    LastModified(file.modified);
    Finish(static_cast<int64_t>(size));
    Body(bytes);
  }

  void LastModified(BoxTime modified) {
    if (modified != BoxTime()) Header("Last-Modified", HttpDate(modified));
  }

  void MultiPart(const BoxFile& file, const std::string& type,
                 const std::vector<ByteRange>& ranges) {
    static thread_local std::mt19937_64 random(std::random_device{}());
    static const char kHex[] = "0123456789abcdef";
    std::string boundary;
    for (int i = 0; i < 60; ++i) boundary += kHex[random() & 15];
    const std::string total = std::to_string(file.bytes.size());
    // Offsets into `extra` of each delimiter, then the closing one.
    std::vector<std::pair<size_t, size_t>> delimiters;
    std::string extra;
    uint64_t length = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
      size_t at = extra.size();
      extra += i == 0 ? "--" : "\r\n--";
      extra += boundary + "\r\nContent-Range: bytes " + std::to_string(ranges[i].first) + "-" +
               std::to_string(ranges[i].last) + "/" + total + "\r\nContent-Type: " + type +
               "\r\n\r\n";
      delimiters.emplace_back(at, extra.size() - at);
      length += ranges[i].last - ranges[i].first + 1;
    }
    size_t closing = extra.size();
    extra += "\r\n--" + boundary + "--\r\n";
    length += extra.size();
    Start(206);
    Header("Accept-Ranges", "bytes");
    Header("Content-Type", "multipart/byteranges; boundary=" + boundary);
    LastModified(file.modified);
    Finish(static_cast<int64_t>(length));
    out_.extra = std::move(extra);
    if (head_only_) return;
    std::string_view all = out_.extra;
    for (size_t i = 0; i < ranges.size(); ++i) {
      Body(all.substr(delimiters[i].first, delimiters[i].second));
      Body(file.bytes.substr(ranges[i].first, ranges[i].last - ranges[i].first + 1));
    }
    Body(all.substr(closing));
  }

  void Listing(const BoxFolder& folder) {
    if (AnsweredByConditions(folder.modified)) return;
    std::vector<BoxFolder::Entry> entries = folder.entries;
    std::sort(entries.begin(), entries.end(),
              [](const BoxFolder::Entry& a, const BoxFolder::Entry& b) { return a.name < b.name; });
    std::string page =
        "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const BoxFolder::Entry& entry : entries) {
      std::string shown = entry.name + (entry.is_folder ? "/" : "");
      std::string href = UrlEscape(shown);
      // A name with ":" in its first part would read as a scheme.
      if (href.find(':') != std::string::npos) href = "./" + href;
      page += "<a href=\"" + HtmlEscape(href) + "\">" + HtmlEscape(shown) + "</a>\n";
    }
    page += "</pre>\n";
    Start(200);
    Header("Content-Type", "text/html; charset=utf-8");
    LastModified(folder.modified);
    Finish(static_cast<int64_t>(page.size()));
    InlineBody(page);
  }

  const ResourceBox& box_;
  const Request& req_;
  const std::string& date_;
  Answer& out_;
  bool head_only_ = false;
};

int64_t MonotonicSeconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return t.tv_sec;
}

enum class Phase { kHead, kBody, kWrite, kLinger };
enum class ChunkStep { kSize, kData, kDataEnd, kTrailer };

struct Connection {
  int fd = -1;
  size_t slot = 0;  // index in its worker's list
  Phase phase = Phase::kHead;
  std::string in;
  size_t scanned = 0;    // bytes of `in` searched for the head's end
  bool large = false;    // holds a share of the large-head pool
  bool drained = false;  // the last read emptied the socket
  bool chunked = false;
  ChunkStep chunk_step = ChunkStep::kSize;
  uint64_t body_left = 0;  // of a Content-Length body, or of the current chunk
  uint64_t body_seen = 0;
  uint64_t lingered = 0;
  int64_t last_active = 0;
  Answer out;
};

const char kRefusal[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 24\r\nConnection: close\r\n\r\n503 Service Unavailable\n";
const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

// What the serving threads share.
struct ServerState {
  explicit ServerState(const ResourceBox& b) : box(b) {}

  const ResourceBox& box;
  int listener = -1;
  int wake = -1;  // eventfd: readable once Stop() was called
  int port = 0;
  std::atomic<bool> stopped{false};
  std::atomic<int> connections{0};
  std::atomic<size_t> large_heads{0};
  std::mutex failure_mutex;
  Error failure;
  std::mutex spare_mutex;
  int spare = -1;  // kept free for refusing a client when descriptors run out

  void Fail(Error err) {
    {
      std::lock_guard<std::mutex> lock(failure_mutex);
      if (failure.ok()) failure = std::move(err);
    }
    Wake();
  }
  void Wake() {
    uint64_t one = 1;
    if (wake >= 0) (void)!write(wake, &one, sizeof one);
  }
};

// One serving thread: accepts connections from the shared listener and
// answers them, every socket non-blocking, all waits in one epoll set.
class Worker {
 public:
  explicit Worker(ServerState& server) : server_(server), scratch_(kReadSize) {}
  ~Worker() {
    for (Connection* c : connections_) Release(c);
    if (epoll_ >= 0) close(epoll_);
  }

  Error Open() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) return OsError("epoll_create1", "", errno);
    epoll_event listen_event = {};
    listen_event.events = EPOLLIN | EPOLLEXCLUSIVE;
    listen_event.data.ptr = &kListenerTag;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, server_.listener, &listen_event) != 0) {
      return OsError("epoll_ctl", "", errno);
    }
    epoll_event wake_event = {};
    wake_event.events = EPOLLIN;
    wake_event.data.ptr = &kWakeTag;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, server_.wake, &wake_event) != 0) {
      return OsError("epoll_ctl", "", errno);
    }
    return Error();
  }

  void Run() {
    epoll_event events[256];
    int64_t last_sweep = MonotonicSeconds();
    for (;;) {
      int n = epoll_wait(epoll_, events, 256, 1000);
      if (n < 0) {
        if (errno == EINTR) continue;
        server_.Fail(
            OsError("serve tcp :" + std::to_string(server_.port) + ": epoll_wait", "", errno));
        return;
      }
      now_ = MonotonicSeconds();
      for (int i = 0; i < n; ++i) {
        void* tag = events[i].data.ptr;
        if (tag == &kWakeTag) return;
        if (tag == &kListenerTag) {
          Accept();
          continue;
        }
        auto* c = static_cast<Connection*>(tag);
        c->drained = false;
        Drive(c);
      }
      if (now_ != last_sweep) {
        last_sweep = now_;
        Sweep();
      }
    }
  }

 private:
  static inline char kListenerTag;
  static inline char kWakeTag;

  void Accept() {
    for (int i = 0; i < 64; ++i) {
      int fd = accept4(server_.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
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
            RefuseWithSpare();
            return;
          default:
            server_.Fail(
                OsError("serve tcp :" + std::to_string(server_.port) + ": accept", "", errno));
            return;
        }
      }
      if (server_.connections.fetch_add(1) >= kConnectionCap) {
        server_.connections.fetch_sub(1);
        Refuse(fd);
        continue;
      }
      int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      auto* c = new Connection;
      c->fd = fd;
      c->last_active = now_;
      epoll_event event = {};
      event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
      event.data.ptr = c;
      if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
        close(fd);
        delete c;
        server_.connections.fetch_sub(1);
        continue;
      }
      c->slot = connections_.size();
      connections_.push_back(c);
    }
  }

  static void Refuse(int fd) {
    (void)!send(fd, kRefusal, sizeof kRefusal - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    close(fd);
  }

  // Out of descriptors: the one kept free takes the waiting client, which is
  // refused, so that it does not wait in the backlog for ever.
  void RefuseWithSpare() {
    std::lock_guard<std::mutex> lock(server_.spare_mutex);
    if (server_.spare < 0) return;
    close(server_.spare);
    int fd = accept4(server_.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) Refuse(fd);
    server_.spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
  }

  void Release(Connection* c) {
    if (c->large) server_.large_heads.fetch_sub(kHeadLimit);
    close(c->fd);
    server_.connections.fetch_sub(1);
    delete c;
  }

  void Close(Connection* c) {
    Connection* last = connections_.back();
    connections_[c->slot] = last;
    last->slot = c->slot;
    connections_.pop_back();
    Release(c);
  }

  void Sweep() {
    for (size_t i = connections_.size(); i-- > 0;) {
      Connection* c = connections_[i];
      int64_t limit = c->phase == Phase::kLinger ? kLingerSeconds : kIdleLimitSeconds;
      if (now_ - c->last_active >= limit) Close(c);
    }
  }

  const std::string& Date() {
    time_t wall = time(nullptr);
    if (wall != date_time_) {
      date_time_ = wall;
      date_ = HttpDate(std::chrono::system_clock::from_time_t(wall));
    }
    return date_;
  }

  enum class ReadResult { kData, kAgain, kEnd };

  // Appends what the socket holds (up to kReadSize) to the connection's input.
  ReadResult ReadMore(Connection* c) {
    if (c->drained) return ReadResult::kAgain;
    for (;;) {
      ssize_t n = recv(c->fd, scratch_.data(), scratch_.size(), 0);
      if (n > 0) {
        c->last_active = now_;
        if (static_cast<size_t>(n) < scratch_.size()) c->drained = true;
        if (c->phase == Phase::kLinger) {
          c->lingered += static_cast<uint64_t>(n);
          return c->lingered > kLingerBytes ? ReadResult::kEnd : ReadResult::kData;
        }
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
    while (out.next < out.pieces.size()) {
      msghdr message = {};
      message.msg_iov = &out.pieces[out.next];
      message.msg_iovlen = std::min<size_t>(out.pieces.size() - out.next, IOV_MAX);
      // A peer that has gone must not raise SIGPIPE in the whole process.
      ssize_t n = sendmsg(c->fd, &message, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return WriteResult::kAgain;
        return WriteResult::kFailed;
      }
      c->last_active = now_;
      auto left = static_cast<size_t>(n);
      while (left > 0 && out.next < out.pieces.size()) {
        iovec& sent = out.pieces[out.next];
        size_t used = std::min(left, sent.iov_len);
        sent.iov_base = static_cast<char*>(sent.iov_base) + used;
        sent.iov_len -= used;
        left -= used;
        if (sent.iov_len == 0) ++out.next;
      }
      while (out.next < out.pieces.size() && out.pieces[out.next].iov_len == 0) ++out.next;
    }
    return WriteResult::kDone;
  }

  // Replaces whatever answer was prepared with one of the server's own that
  // ends the connection.
  void Refusal(Connection* c, int status, const char* text) {
    Request none;
    c->out.Clear();
    AnswerBuilder(server_.box, none, Date(), c->out).Text(status, text, true);
    c->phase = Phase::kWrite;
  }

  // Looks for a whole head in the input; when there is one, prepares its
  // answer and returns true.
  bool TakeHead(Connection* c) {
    std::string& in = c->in;
    if (c->scanned == 0) {
      size_t blank = in.find_first_not_of("\r\n");
      in.erase(0, blank == std::string::npos ? in.size() : blank);
    }
    size_t end = std::string::npos;
    size_t at = c->scanned;
    while ((at = in.find('\n', at)) != std::string::npos) {
      if (at + 1 < in.size() && in[at + 1] == '\n') {
        end = at + 2;
        break;
      }
      if (at + 2 < in.size() && in[at + 1] == '\r' && in[at + 2] == '\n') {
        end = at + 3;
        break;
      }
      if (at + 2 >= in.size()) break;
      ++at;
    }
    if (end == std::string::npos) {
      c->scanned = at == std::string::npos ? in.size() : at;
      if (in.size() > kHeadLimit) {
        Refusal(c, 431, "431 Request Header Fields Too Large");
        return true;
      }
      if (in.size() > kSmallHead && !c->large) {
        if (server_.large_heads.fetch_add(kHeadLimit) + kHeadLimit > kLargeHeadPool) {
          server_.large_heads.fetch_sub(kHeadLimit);
          Refusal(c, 431, "431 Request Header Fields Too Large");
          return true;
        }
        c->large = true;
      }
      return false;
    }
    if (end > kHeadLimit + 4) {
      Refusal(c, 431, "431 Request Header Fields Too Large");
      return true;
    }
    Request req;
    c->out.Clear();
    if (!ParseHead(std::string_view(in).substr(0, end), req)) {
      Refusal(c, 400, "400 Bad Request");
      return true;
    }
    AnswerBuilder(server_.box, req, Date(), c->out).Build();
    if (req.close) c->out.close = true;
    c->phase = Phase::kWrite;
    c->body_seen = 0;
    if (req.content_length && *req.content_length > kBodyLimit) {
      Refusal(c, 413, "413 Request Entity Too Large");
    } else if (req.chunked || (req.content_length && *req.content_length > 0)) {
      c->phase = Phase::kBody;
      c->chunked = req.chunked;
      c->chunk_step = ChunkStep::kSize;
      c->body_left = req.chunked ? 0 : *req.content_length;
      if (req.expect_continue) {
        (void)!send(c->fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    }
    in.erase(0, end);
    c->scanned = 0;
    if (c->large) {
      server_.large_heads.fetch_sub(kHeadLimit);
      c->large = false;
    }
    if (in.empty() && in.capacity() > 2 * kSmallHead) std::string().swap(in);
    return true;
  }

  enum class BodyResult { kMore, kDone, kTooLarge, kBad };

  // Reads past the request's body as far as the input goes.
  BodyResult SkipBody(Connection* c) {
    std::string& in = c->in;
    auto take = [&](uint64_t wanted) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(wanted, in.size()));
      in.erase(0, n);
      c->body_left -= n;
      c->body_seen += n;
    };
    if (!c->chunked) {
      take(c->body_left);
      return c->body_left == 0 ? BodyResult::kDone : BodyResult::kMore;
    }
    for (;;) {
      switch (c->chunk_step) {
        case ChunkStep::kSize: {
          size_t line_end = in.find('\n');
          if (line_end == std::string::npos) {
            return in.size() > kChunkLineLimit ? BodyResult::kBad : BodyResult::kMore;
          }
          uint64_t size = 0;
          size_t digits = 0;
          while (digits < line_end && HexValue(in[digits]) >= 0) {
            if (digits == 15) return BodyResult::kBad;
            size = size * 16 + static_cast<uint64_t>(HexValue(in[digits]));
            ++digits;
          }
          if (digits == 0) return BodyResult::kBad;
          in.erase(0, line_end + 1);
          if (size == 0) {
            c->chunk_step = ChunkStep::kTrailer;
            break;
          }
          if (c->body_seen + size > kBodyLimit) return BodyResult::kTooLarge;
          c->body_left = size;
          c->chunk_step = ChunkStep::kData;
          break;
        }
        case ChunkStep::kData:
          take(c->body_left);
          if (c->body_left > 0) return BodyResult::kMore;
          c->chunk_step = ChunkStep::kDataEnd;
          break;
        case ChunkStep::kDataEnd:
          if (in.empty()) return BodyResult::kMore;
          if (in[0] == '\n') {
            in.erase(0, 1);
          } else if (in.size() < 2) {
            return BodyResult::kMore;
          } else if (in.compare(0, 2, "\r\n") == 0) {
            in.erase(0, 2);
          } else {
            return BodyResult::kBad;
          }
          c->chunk_step = ChunkStep::kSize;
          break;
        case ChunkStep::kTrailer: {
          size_t line_end = in.find('\n');
          if (line_end == std::string::npos) {
            return in.size() > kHeadLimit ? BodyResult::kBad : BodyResult::kMore;
          }
          bool blank = line_end == 0 || (line_end == 1 && in[0] == '\r');
          in.erase(0, line_end + 1);
          if (blank) return BodyResult::kDone;
          break;
        }
      }
    }
  }

  // Reads more for the current phase. False when the drive has to stop:
  // nothing more now, or the connection has ended (and is closed).
  bool ReadOrStop(Connection* c) {
    switch (ReadMore(c)) {
      case ReadResult::kData:
        return true;
      case ReadResult::kAgain:
        return false;
      case ReadResult::kEnd:
        break;
    }
    Close(c);
    return false;
  }

  // Takes the connection as far as its socket allows.
  void Drive(Connection* c) {
    for (;;) {
      switch (c->phase) {
        case Phase::kHead:
          if (!TakeHead(c) && !ReadOrStop(c)) return;
          break;
        case Phase::kBody:
          switch (SkipBody(c)) {
            case BodyResult::kDone:
              c->phase = Phase::kWrite;
              break;
            case BodyResult::kTooLarge:
              Refusal(c, 413, "413 Request Entity Too Large");
              break;
            case BodyResult::kBad:
              Refusal(c, 400, "400 Bad Request");
              break;
            case BodyResult::kMore:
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
              if (c->out.close) {
                shutdown(c->fd, SHUT_WR);
                c->phase = Phase::kLinger;
                c->in.clear();
                c->last_active = now_;
              } else {
                c->out.Clear();
                c->phase = Phase::kHead;
              }
          }
          break;
        case Phase::kLinger:
          if (!ReadOrStop(c)) return;
          break;
      }
    }
  }

  ServerState& server_;
  int epoll_ = -1;
  std::vector<char> scratch_;
  std::vector<Connection*> connections_;
  int64_t now_ = MonotonicSeconds();
  time_t date_time_ = 0;
  std::string date_;
};

}  // namespace

struct HttpFileServer::Impl : ServerState {
  using ServerState::ServerState;
};

HttpFileServer::HttpFileServer(const ResourceBox& box) : impl_(std::make_unique<Impl>(box)) {
  impl_->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl_->spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

HttpFileServer::~HttpFileServer() {
  Stop();
  if (impl_->listener >= 0) close(impl_->listener);
  if (impl_->wake >= 0) close(impl_->wake);
  if (impl_->spare >= 0) close(impl_->spare);
}

Error HttpFileServer::Listen(int port) {
  std::string where = "listen tcp :" + std::to_string(port);
  // Room for every connection the cap allows, where the system lets us.
  rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < kConnectionCap + 256u) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, kConnectionCap + 256u);
    setrlimit(RLIMIT_NOFILE, &files);
  }
  int failure = 0;
  for (int family : {AF_INET6, AF_INET}) {
    int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      failure = errno;
      continue;
    }
    int on = 1;
    int off = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int rc;
    if (family == AF_INET6) {
      // One socket for IPv6 and IPv4.
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      sockaddr_in6 address = {};
      address.sin6_family = AF_INET6;
      address.sin6_addr = in6addr_any;
      address.sin6_port = htons(static_cast<uint16_t>(port));
      rc = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
      sockaddr_in address = {};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_ANY);
      address.sin_port = htons(static_cast<uint16_t>(port));
      rc = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    if (rc != 0) {
      failure = errno;
      close(fd);
      // Only a machine without IPv6 tries again on IPv4.
      if (family == AF_INET6 && (failure == EAFNOSUPPORT || failure == EADDRNOTAVAIL)) continue;
      return OsError(where + ": bind", "", failure);
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      failure = errno;
      close(fd);
      return OsError(where + ": listen", "", failure);
    }
    sockaddr_storage bound = {};
    socklen_t length = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    impl_->port =
        ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    impl_->listener = fd;
    return Error();
  }
  return OsError(where + ": socket", "", failure);
}

int HttpFileServer::port() const { return impl_->port; }

Error HttpFileServer::Serve() {
  if (impl_->stopped) return Error();
  if (impl_->listener < 0 || impl_->wake < 0) {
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
