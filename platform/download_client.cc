/*
 * Runs one libcurl GET per call to Get, streaming the body into a file through two callbacks that
 * share a Transfer record on Get's stack. Get resets the reused handle, sets every option afresh
 * and runs the transfer to its end. OnHeader keeps the latest response's headers; OnBody creates
 * the destination on the first body bytes of a 2xx response and writes each chunk through,
 * refusing one that would pass max_bytes. Afterwards Get picks one error by precedence, makes the
 * file for an empty body, closes it and clears the handle's pointers into the finished call.
 */
#include "platform/download_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/curl_rate_floor.h"
#include "platform/descriptor.h"
#include "platform/http_client.h"
#include "platform/proxy.h"

namespace platform {
namespace {

// A User-Agent among the request's headers replaces this one, since libcurl lets listed headers
// override its own.
constexpr char kUserAgent[] = "zel-server-download-client";
constexpr long kMaxRedirects = 10;
constexpr long kBufferSize = 256 * 1024;

void GlobalInit() {
  static std::once_flag once;
  // call_once lets concurrent first clients initialise libcurl exactly once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ASCII-only, locale-free folding; e.g. "Last-Modified" equals "last-modified".
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Header lines arrive with their CRLF, so " value\r\n" becomes "value".
std::string_view TrimSpace(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// The missing folders of `dir` are made one by one, like "mkdir -p".
Error MakeFolders(const std::string& dir) {
  // An existing folder ends the recursion; an existing non-folder fails as ENOTDIR without trying
  // mkdir.
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error("mkdir " + dir + ": " + std::strerror(ENOTDIR));
  }
  // Trailing slashes are skipped, so "a/b/" has parent "a"; slash > 0 keeps "/x" from recursing
  // into an empty path.
  size_t end = dir.find_last_not_of('/');
  size_t slash = end == std::string::npos ? std::string::npos : dir.rfind('/', end);
  if (slash != std::string::npos && slash > 0) {
    Error err = MakeFolders(dir.substr(0, slash));
    if (!err.ok()) return err;
  }
  if (mkdir(dir.c_str(), 0777) == 0) return Error();
  int mkdir_errno = errno;
  // Someone else may have made it meanwhile; anything else in its place is an error.
  if (mkdir_errno == EEXIST && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
  return OsError("mkdir", dir, mkdir_errno);
}

// Creates the destination with its folders once a 2xx status has arrived.
Error CreateDestination(const std::string& destination, Descriptor* fd) {
  // Only the parent is checked, and none for a bare name or one right under root; the O_TRUNC open
  // below makes a file left by an earlier attempt start empty.
  size_t slash = destination.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    std::string dir = destination.substr(0, slash);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
      // Any stat failure but ENOENT, such as ENOTDIR, is reported without trying mkdir.
      if (errno != ENOENT) {
        return Error("error checking destination directory: " +
                     OsError("stat", dir, errno).message());
      }
      Error err = MakeFolders(dir);
      if (!err.ok()) return Error("error creating destination directory: " + err.message());
    } else if (!S_ISDIR(st.st_mode)) {
      return Error("destination path is not a directory: " + dir);
    }
  }
  *fd = Descriptor(open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  // Both callers pass an fd that owns nothing, so the assignment closes nothing and errno is still
  // open's.
  if (!fd->valid()) return OsError("open", destination, errno);
  return Error();
}

// Both ends inclusive: 200 and 299 succeed, 199 and 300 do not.
bool IsSuccess(long status) { return status >= 200 && status <= 299; }

// Shared by OnHeader and OnBody through their user pointer; it lives on Get's stack and is valid
// only during curl_easy_perform.
struct Transfer {
  CURL* handle = nullptr;
  const std::string* destination = nullptr;
  // Invalid until the first body bytes of a 2xx response.
  Descriptor fd;
  uint64_t max_bytes = 0;
  uint64_t written = 0;
  std::optional<RateFloorWatch> floor;  // made as the request starts
  Error file_err;                       // our own failure while creating or writing the file
  std::vector<std::pair<std::string, std::string>> headers;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or an interim answer) starts afresh.
    transfer->headers.clear();
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    // Split at the first colon, so values keep their own colons; lines with none, such as the
    // blank end line, are ignored.
    transfer->headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                                   std::string(TrimSpace(line.substr(colon + 1))));
  }
  // Any count but the full length would make libcurl abort the transfer.
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  // The file is made lazily, so a non-2xx response never creates one; returning 0 makes libcurl
  // stop with a write error.
  if (!transfer->fd.valid()) {
    long status = 0;
    curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
    // Another status is reported once the transfer has stopped; no file.
    if (!IsSuccess(status)) return 0;
    transfer->file_err = CreateDestination(*transfer->destination, &transfer->fd);
    if (!transfer->file_err.ok()) return 0;
  }
  size_t total = size * count;
  // written never exceeds max_bytes, so this subtraction cannot wrap; e.g. a bound of 1048576 with
  // 1048000 written refuses a 1000-byte chunk whole, as only 576 remain.
  if (transfer->max_bytes > 0 && total > transfer->max_bytes - transfer->written) {
    transfer->file_err = Error("download: the body is larger than " +
                               std::to_string(transfer->max_bytes) + " bytes");
    return 0;
  }
  transfer->written += total;
  size_t done = 0;
  // A short write continues where it stopped; EINTR retries the same range.
  while (done < total) {
    ssize_t n = write(transfer->fd.get(), data + done, total - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      transfer->file_err = OsError("write", *transfer->destination, errno);
      return 0;
    }
    done += static_cast<size_t>(n);
  }
  return total;
}

// Frees the extra-header list on scope exit, which in Get comes after the handle has been told to
// drop it.
class HeaderList {
 public:
  ~HeaderList() { curl_slist_free_all(list_); }
  void Add(const std::string& line) { list_ = curl_slist_append(list_, line.c_str()); }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

}  // namespace

// One easy handle per client, reused by every Get; null when curl_easy_init failed, which Get
// reports as an error.
struct DownloadClient::Impl {
  DownloadLimits limits;
  CURL* handle = nullptr;
};

// First match in arrival order; an absent header and one with an empty value both give an empty
// string.
std::string DownloadResponse::FirstHeader(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsNoCase(key, name)) return value;
  }
  return "";
}

// A failed CheckURL returns a default-built request together with its error.
DownloadRequestResult NewDownloadRequest(std::string destination, std::string url) {
  Error err = CheckURL(url);
  if (!err.ok()) return {{}, std::move(err)};
  DownloadRequest request;
  request.url = std::move(url);
  request.destination = std::move(destination);
  return {std::move(request), Error()};
}

DownloadClient::DownloadClient(DownloadLimits limits) : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->limits = limits;
  impl_->handle = curl_easy_init();
}

DownloadClient::~DownloadClient() {
  if (impl_->handle != nullptr) curl_easy_cleanup(impl_->handle);
}

DownloadResponse DownloadClient::Get(const DownloadRequest& request) {
  DownloadResponse response;
  CURL* handle = impl_->handle;
  if (handle == nullptr) {
    response.err = Error("download client could not be made");
    return response;
  }
  // Clears the previous Get's options while the handle keeps its open connections for reuse.
  curl_easy_reset(handle);

  Transfer transfer;
  transfer.handle = handle;
  transfer.destination = &request.destination;
  transfer.max_bytes = impl_->limits.max_bytes;
  transfer.floor.emplace(impl_->limits.rate_floor, RateFloorWatch::Clock::now());

  HeaderList headers;
  for (const auto& [name, value] : request.headers) {
    // "Name;" is libcurl's way of sending a header with an empty value;
    // "Name:" alone would remove it.
    headers.Add(value.empty() ? name + ";" : name + ": " + value);
  }

  // Zeroed so that an empty first byte afterwards means libcurl wrote no message.
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::string proxy = ProxyFor(request.url);
  const DownloadLimits& limits = impl_->limits;
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);
  // No signals for timeouts, as clients may run on several threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
  // An empty value offers every encoding libcurl supports and has it decode the body before OnBody
  // sees it.
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(handle, CURLOPT_USERAGENT, kUserAgent);
  // Our own proxy choice, also when it is "none": libcurl must not apply
  // its own reading of the environment.
  curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());
  // An empty list overrides any no_proxy variable libcurl would read, leaving exclusions to
  // ProxyFor.
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(limits.connect_timeout.count()));
  // libcurl aborts when fewer than low_speed_bytes a second pass for low_speed_time; by default 1
  // byte over 30 s.
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(limits.low_speed_time.count()));
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  WatchRateFloor(handle, &*transfer.floor);

  CURLcode code = curl_easy_perform(handle);

  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  // Status 0 means no status line arrived, as when the connection is refused.
  response.has_response = status != 0;
  response.status = static_cast<int>(status);
  response.headers = std::move(transfer.headers);

  // One error wins, in order: non-2xx status, file error, libcurl error, failed empty-file
  // creation; so a status error hides any later cause.
  if (response.has_response && !IsSuccess(status)) {
    response.err = Error("server returned " + std::to_string(status) + " " +
                         StatusText(static_cast<int>(status)));
  } else if (!transfer.file_err.ok()) {
    response.err = transfer.file_err;
  } else if (code != CURLE_OK) {
    // A floor that ended the transfer gives its refusal, else libcurl's detailed message, else the
    // code's short text.
    std::string detail = transfer.floor->ended()   ? transfer.floor->Refusal()
                         : error_buffer[0] != '\0' ? error_buffer
                                                   : curl_easy_strerror(code);
    response.err = Error("Get \"" + request.url + "\": " + detail);
  } else if (!transfer.fd.valid() && response.has_response) {
    // An empty body still makes an (empty) file.
    response.err = CreateDestination(request.destination, &transfer.fd);
  }

  // Runs on every path so a partial file is closed too; its failure counts only when nothing
  // failed before.
  if (!transfer.fd.Close() && response.err.ok()) {
    response.err = OsError("close", request.destination, errno);
  }
  // The handle keeps no pointers into this call's buffers.
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  // Progress reporting is switched off and its data cleared, so later uses of the handle cannot
  // reach this call's Transfer.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, nullptr);
  return response;
}

// Linear search; an unknown status such as 599 gives an empty string, so the message ends "599 "
// with a space.
std::string StatusText(int status) {
  static const struct {
    int status;
    const char* text;
  } kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501,
       "Not "
       "Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& phrase : kPhrases) {
    if (phrase.status == status) return phrase.text;
  }
  return "";
}

}  // namespace platform
