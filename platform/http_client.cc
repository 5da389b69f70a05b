/*
 * Runs HTTP GET and POST requests through a libcurl easy handle, one handle for each call. Perform
 * sets up the handle and a Transfer record that both callbacks share. OnHeader follows the status
 * lines and headers of each answer, including those reached through redirects. OnBody caps the
 * body, trims it at the end of one JSON value, and stores it or passes it to a sink. Either
 * callback can stop the transfer on purpose, and Perform then uses the Transfer's flags to choose
 * the error text, or none. CheckURL accepts only well-formed http and https URLs.
 */
#include "platform/http_client.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/curl_rate_floor.h"
#include "platform/json_value_end.h"
#include "platform/proxy.h"

namespace platform {
namespace {

void GlobalInit() {
  static std::once_flag once;
  // curl_global_init must run once before any handle is made and is not safe to call from several
  // threads at once, so call_once guards it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// Shared by OnBody, OnHeader and Perform for a single transfer. The option and response pointers
// refer to objects owned by Perform's frame.
struct Transfer {
  const HttpRequestOptions* options = nullptr;
  HttpResponse* response = nullptr;
  std::optional<JsonValueEnd> value_end;
  std::optional<RateFloorWatch> floor;  // made as the request starts
  size_t received = 0;                  // body bytes kept or handed on
  bool sink_refused = false;
  bool too_large = false;
  bool complete = false;  // ended on purpose before the answer's end
  bool location = false;  // the current answer names a Location
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view piece(data, n);
  // When a JSON value is being watched, only the bytes up to its end are kept. The rest of this
  // chunk is dropped.
  if (transfer->value_end) piece = piece.substr(0, transfer->value_end->Feed(piece));
  size_t limit = transfer->options->body_limit;
  // A limit of 0 means no limit. received never exceeds the limit, so the subtraction cannot wrap.
  // For example, with a limit of 10, 8 bytes received and a 3-byte piece, 3 > 2, so the answer is
  // too large.
  if (limit > 0 && piece.size() > limit - transfer->received) {
    transfer->too_large = true;
    return 0;
  }
  transfer->received += piece.size();
  if (transfer->options->sink) {
    if (!transfer->options->sink(piece)) {
      transfer->sink_refused = true;
      return 0;
    }
  } else {
    transfer->response->body.append(piece);
  }
  if (transfer->value_end && transfer->value_end->done()) {
    transfer->complete = true;
    // Returning fewer bytes than were given makes libcurl abort with a write error. complete tells
    // Perform that the stop was intended.
    return 0;  // stops the transfer
  }
  return n;
}

// Reads the first three characters as the status code, for example "404 Not Found" gives 404. A
// line that is shorter or does not start with digits gives 0.
int StatusCode(std::string_view status_line) {
  if (status_line.size() < 3) return 0;
  int code = 0;
  for (char c : status_line.substr(0, 3)) {
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

// Whether the answer whose headers just ended is the one the request gets:
// not an interim answer, and not a redirect that will be followed.
bool IsFinalAnswer(const Transfer& transfer) {
  int code = StatusCode(transfer.response->status_line);
  if (code >= 100 && code <= 199) return false;
  // A redirect counts as final only when it has no Location, because libcurl follows every
  // redirect that has one.
  bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
  return !(redirect && transfer.location);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// libcurl calls this once for each header line, including the status line and the blank line that
// ends each answer's headers.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or a 100 Continue): forget earlier headers.
    transfer->response->headers.clear();
    transfer->location = false;
    size_t blank = line.find(' ');
    std::string_view rest = blank == std::string_view::npos ? "" : line.substr(blank + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    // Keeps the text after the protocol version, without leading spaces. "HTTP/1.1 200 OK" gives
    // "200 OK".
    transfer->response->status_line = std::string(rest);
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    // Names are compared case-insensitively, but each header is stored with its name as written
    // and its value with only leading spaces and tabs removed.
    if (EqualsNoCase(line.substr(0, colon), "Location")) transfer->location = true;
    transfer->response->headers.emplace_back(std::string(line.substr(0, colon)),
                                             std::string(value));
  } else if (line.empty() && transfer->options->end_after_headers && IsFinalAnswer(*transfer)) {
    transfer->complete = true;
    return 0;  // stops the transfer before any body
  }
  return n;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

HttpResponse Perform(const char* method, const std::string& url, const std::string* body,
                     const HttpRequestOptions& options, const HttpHeaders& extra) {
  GlobalInit();
  HttpResponse response;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    response.err = Error(std::string(method) + " \"" + url + "\": cannot make a client");
    return response;
  }
  Transfer transfer;
  transfer.options = &options;
  transfer.response = &response;
  if (options.body_end != HttpBodyEnd::kWhole) {
    transfer.value_end.emplace(options.body_end == HttpBodyEnd::kOneJsonValue
                                   ? JsonValueEnd::Rest::kBlanks
                                   : JsonValueEnd::Rest::kIgnored);
  }
  // The rate floor's watch starts now and is connected to the handle further down.
  transfer.floor.emplace(options.rate_floor, RateFloorWatch::Clock::now());
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The path is sent as given, without libcurl collapsing "." or ".." segments.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  // Only http and https are allowed, for the first request and for every redirect.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // libcurl asks for gzip and decodes it, so OnBody and body_limit see the decoded bytes.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(c, CURLOPT_USERAGENT, "zel-server/1.0");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  WatchRateFloor(c, &*transfer.floor);
  std::string proxy = ProxyFor(url);
  // Our own proxy choice, also when it is "none" (an empty text): libcurl
  // must not apply its own reading of the environment, NO_PROXY included.
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  // A tunnel's own answer is not the request's.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // A zero timeout leaves libcurl's default. The connect timeout is always set.
  if (options.timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  if (options.stall_timeout.count() > 0) {
    // If the average rate stays below 1 byte per second for stall_timeout seconds, libcurl aborts
    // the transfer.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
  }
  if (body != nullptr) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps only this pointer, so the body must stay alive until curl_easy_perform
    // returns. HttpPost's copy meets this.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  std::unique_ptr<curl_slist, ListDeleter> list;
  // curl_slist_append returns the list's head, and ownership is passed to that head.
  auto add = [&](const std::string& name, const std::string& value) {
    curl_slist* next = curl_slist_append(list.get(), (name + ": " + value).c_str());
    list.release();
    list.reset(next);
  };
  for (const auto& [name, value] : extra) add(name, value);
  for (const auto& [name, value] : options.headers) add(name, value);
  // An empty Expect header stops libcurl from sending "Expect: 100-continue" and waiting before
  // the body.
  if (body != nullptr) add("Expect", "");  // send the body at once
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

  CURLcode code = curl_easy_perform(c);
  long status = 0;
  // This is the status of the last answer received, after any redirects.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  if (code != CURLE_OK && !transfer.complete) {
    std::string why = transfer.sink_refused     ? "the body could not be stored"
                      : transfer.floor->ended() ? transfer.floor->Refusal()
                      : transfer.too_large      ? "the answer is larger than " +
                                                 std::to_string(options.body_limit) + " bytes"
                      : error_text[0] != '\0' ? error_text
                                              : curl_easy_strerror(code);
    std::string verb = std::string(method) == "GET" ? "Get" : "Post";
    response.err = Error(verb + " \"" + url + "\": " + why);
  }
  return response;
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

}  // namespace

Error CheckURL(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return Error("parse \"" + url + "\": cannot make a URL parser");
  // The URL is parsed by libcurl's own parser, and a parse failure is reported with libcurl's
  // error text.
  CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0);
  if (code != CURLUE_OK) return Error("parse \"" + url + "\": " + curl_url_strerror(code));
  char* scheme = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    return Error("parse \"" + url + "\": missing protocol scheme");
  }
  std::string word = scheme;
  // The scheme text is allocated by libcurl and must be released with curl_free.
  curl_free(scheme);
  if (word != "http" && word != "https") {
    return Error("parse \"" + url + "\": unsupported protocol scheme \"" + word + "\"");
  }
  return Error();
}

HttpResponse HttpGet(const std::string& url, const HttpRequestOptions& options) {
  return Perform("GET", url, nullptr, options, {});
}

HttpResponse HttpPost(const std::string& url, std::string_view body,
                      const std::string& content_type, const HttpRequestOptions& options) {
  // The copy lives until Perform returns, which covers the whole transfer that reads through its
  // pointer.
  std::string copy(body);
  return Perform("POST", url, &copy, options, {{"Content-Type", content_type}});
}

}  // namespace platform
