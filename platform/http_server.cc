#include "platform/http_server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace platform {
namespace {

// Long enough never to cut off a slow download of the web-client archive;
// bounded so that a peer that vanishes does not hold its thread for ever.
constexpr time_t kConnectionTimeoutSeconds = 3600;

// Answers every connection on a thread of its own, as many at once as
// clients ask for. shutdown() waits for the running ones to end.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++active_;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard<std::mutex> lock(mutex_);
      if (--active_ == 0) idle_.notify_all();
    }).detach();
  }

  void shutdown() override {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return active_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int active_ = 0;
};

std::string HttpDate(BoxTime when) {
  time_t seconds = std::chrono::system_clock::to_time_t(when);
  struct tm tm;
  gmtime_r(&seconds, &tm);
  char text[64];
  strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

// The three date forms that HTTP allows.
std::optional<time_t> ParseHttpDate(const std::string& text) {
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                             "%a %b %e %H:%M:%S %Y"}) {
    struct tm tm = {};
    const char* end = strptime(text.c_str(), format, &tm);
    if (end != nullptr && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

// Removes "." and ".." parts and repeated "/"; keeps a final "/".
std::string CleanPath(const std::string& raw) {
  std::string path = raw.empty() || raw[0] != '/' ? "/" + raw : raw;
  std::vector<std::string> parts;
  size_t start = 1;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(start, slash - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string clean = "/";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) clean += '/';
    clean += parts[i];
  }
  bool trailing = path.back() == '/' ||
                  (path.size() >= 2 && path.compare(path.size() - 2, 2, "/.") == 0) ||
                  (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0);
  if (trailing && clean.size() > 1) clean += '/';
  return clean;
}

std::string ContentTypeFor(const std::string& name) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},         {".txt", "text/plain; charset=utf-8"},
      {".zip", "application/zip"},           {".png", "image/png"},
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
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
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

void NotFound(httplib::Response& res) {
  res.status = 404;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content("404 page not found\n", "text/plain; charset=utf-8");
}

void Redirect(httplib::Response& res, const std::string& location) {
  res.status = 301;
  res.set_header("Location", location);
}

// Answers 304 or 412 when the request's conditions on the time say so.
bool AnsweredByConditions(const httplib::Request& req, httplib::Response& res, BoxTime modified) {
  if (modified == BoxTime()) return false;
  time_t when = std::chrono::system_clock::to_time_t(modified);
  if (req.has_header("If-Unmodified-Since")) {
    auto limit = ParseHttpDate(req.get_header_value("If-Unmodified-Since"));
    if (limit && when > *limit) {
      res.status = 412;
      return true;
    }
  }
  if ((req.method == "GET" || req.method == "HEAD") && req.has_header("If-Modified-Since")) {
    auto since = ParseHttpDate(req.get_header_value("If-Modified-Since"));
    if (since && when <= *since) {
      res.status = 304;
      res.set_header("Last-Modified", HttpDate(modified));
      return true;
    }
  }
  return false;
}

// The library applies the ranges of a request as they stand, and reads past
// the end of the content for a range that starts beyond it. Ranges are
// therefore brought within the file here: a range running past the end is cut
// at the end, one that starts past it is dropped, and when none is left the
// answer is 416.
bool NormalizeRanges(httplib::Ranges& ranges, size_t size, httplib::Response& res) {
  if (ranges.empty()) return true;
  const auto length = static_cast<ssize_t>(size);
  httplib::Ranges kept;
  for (auto [first, last] : ranges) {
    if (first == -1) {  // the last `last` bytes
      if (last <= 0) continue;
      first = std::max<ssize_t>(0, length - last);
      last = length - 1;
    } else {
      if (last == -1 || last >= length) last = length - 1;
      if (first >= length || first > last) continue;
    }
    kept.emplace_back(first, last);
  }
  if (kept.empty()) {
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    return false;
  }
  ranges = std::move(kept);
  return true;
}

void ServeFile(const httplib::Request& req, httplib::Response& res, const BoxFile& file) {
  if (AnsweredByConditions(req, res, file.modified)) return;
  // The request object is the library's own, made for this answer; the
  // handler is only given it as const.
  if (!NormalizeRanges(const_cast<httplib::Request&>(req).ranges, file.bytes.size(), res)) return;
  if (file.modified != BoxTime()) res.set_header("Last-Modified", HttpDate(file.modified));
  res.set_header("Accept-Ranges", "bytes");
  std::string_view bytes = file.bytes;
  // The provider hands out views of the box's own bytes; nothing is copied
  // here, and a download of any size streams.
  res.set_content_provider(bytes.size(), ContentTypeFor(file.path),
                           [bytes](size_t offset, size_t length, httplib::DataSink& sink) {
                             constexpr size_t kChunk = 4 * 1024 * 1024;
                             size_t n = std::min(length, kChunk);
                             return sink.write(bytes.data() + offset, n);
                           });
}

void ServeListing(const httplib::Request& req, httplib::Response& res, const BoxFolder& folder) {
  if (AnsweredByConditions(req, res, folder.modified)) return;
  std::vector<BoxFolder::Entry> entries = folder.entries;
  std::sort(entries.begin(), entries.end(),
            [](const BoxFolder::Entry& a, const BoxFolder::Entry& b) { return a.name < b.name; });
  std::string page = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const BoxFolder::Entry& entry : entries) {
    std::string shown = entry.name + (entry.is_folder ? "/" : "");
    std::string href = UrlEscape(shown);
    // A name with ":" in its first part would read as a scheme.
    if (href.find(':') != std::string::npos) href = "./" + href;
    page += "<a href=\"" + HtmlEscape(href) + "\">" + HtmlEscape(shown) + "</a>\n";
  }
  page += "</pre>\n";
  if (folder.modified != BoxTime()) res.set_header("Last-Modified", HttpDate(folder.modified));
  res.set_content(page, "text/html; charset=utf-8");
}

void Answer(const ResourceBox& box, const httplib::Request& req, httplib::Response& res) {
  std::string path = CleanPath(req.path);
  // Ranges apply to a file's bytes only, never to a listing, a redirect or
  // the not-found page; ServeFile() puts back the ones that fit the file.
  httplib::Ranges ranges = std::move(const_cast<httplib::Request&>(req).ranges);
  const_cast<httplib::Request&>(req).ranges.clear();
  constexpr std::string_view kIndex = "/index.html";
  if (path.size() >= kIndex.size() &&
      path.compare(path.size() - kIndex.size(), kIndex.size(), kIndex) == 0) {
    Redirect(res, path.substr(0, path.size() - kIndex.size() + 1));
    return;
  }
  bool folder_form = path.size() > 1 && path.back() == '/';
  std::string name = path.substr(1, folder_form ? path.size() - 2 : std::string::npos);
  if (const BoxFile* file = box.FindFile(name)) {
    if (folder_form) {
      Redirect(res, "/" + name);
      return;
    }
    const_cast<httplib::Request&>(req).ranges = std::move(ranges);
    ServeFile(req, res, *file);
    return;
  }
  if (const BoxFolder* folder = box.FindFolder(name)) {
    if (!folder_form && !name.empty()) {
      Redirect(res, "/" + name + "/");
      return;
    }
    std::string index_path = name.empty() ? "index.html" : name + "/index.html";
    if (const BoxFile* index = box.FindFile(index_path)) {
      ServeFile(req, res, *index);
      return;
    }
    ServeListing(req, res, *folder);
    return;
  }
  NotFound(res);
}

}  // namespace

struct HttpFileServer::Impl {
  httplib::Server server;
  std::atomic<int> socket{-1};
  int port = 0;
  std::atomic<bool> stopped{false};
  std::atomic<bool> serving{false};
};

HttpFileServer::HttpFileServer(const ResourceBox& box) : impl_(std::make_unique<Impl>()) {
  httplib::Server& server = impl_->server;
  server.new_task_queue = [] { return new ThreadPerConnection; };
  server.set_read_timeout(kConnectionTimeoutSeconds);
  server.set_write_timeout(kConnectionTimeoutSeconds);
  server.set_socket_options([impl = impl_.get()](int fd) {
    int on = 1;
    int off = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // One socket for IPv6 and IPv4; fails harmlessly on an IPv4 socket.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    impl->socket = fd;
  });
  server.Get(".*", [&box](const httplib::Request& req, httplib::Response& res) {
    Answer(box, req, res);
  });
}

HttpFileServer::~HttpFileServer() {
  Stop();
  // A listener that never served is the library's no more; close it here.
  if (!impl_->serving && impl_->socket >= 0) close(impl_->socket);
}

Error HttpFileServer::Listen(int port) {
  httplib::Server& server = impl_->server;
  std::string where = "listen tcp :" + std::to_string(port);
  int bound = -1;
  int failure = 0;
  for (const char* host : {"::", "0.0.0.0"}) {
    errno = 0;
    impl_->socket = -1;
    if (port == 0) {
      bound = server.bind_to_any_port(host);
    } else {
      bound = server.bind_to_port(host, port) ? port : -1;
    }
    if (bound > 0) break;
    failure = errno;
    // Only a machine without IPv6 tries again on IPv4.
    bool no_ipv6 = impl_->socket == -1 || failure == EAFNOSUPPORT || failure == EADDRNOTAVAIL;
    if (!no_ipv6) break;
  }
  if (bound <= 0) return OsError(where + ": bind", "", failure != 0 ? failure : EADDRINUSE);
  impl_->port = bound;
  // The library's own backlog is small; many clients at once would wait for
  // retransmitted handshakes. listen() again only changes the backlog.
  if (impl_->socket >= 0) ::listen(impl_->socket, SOMAXCONN);
  return Error();
}

int HttpFileServer::port() const { return impl_->port; }

Error HttpFileServer::Serve() {
  impl_->serving = true;
  bool ok = impl_->server.listen_after_bind();
  if (impl_->stopped) return Error();
  return Error("serve tcp :" + std::to_string(impl_->port) +
               (ok ? ": listener closed" : ": accept failed"));
}

void HttpFileServer::Stop() {
  impl_->stopped = true;
  impl_->server.stop();
}

}  // namespace platform
