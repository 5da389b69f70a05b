#include "platform/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "platform/proxy.h"

namespace platform {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

struct Transfer {
  const HttpRequestOptions* options;
  HttpResponse* response;
  bool sink_refused = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (transfer->options->sink) {
    if (!transfer->options->sink(std::string_view(data, n))) {
      transfer->sink_refused = true;
      return 0;
    }
  } else {
    transfer->response->body.append(data, n);
  }
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or a 100 Continue): forget earlier headers.
    transfer->response->headers.clear();
    size_t blank = line.find(' ');
    std::string_view rest = blank == std::string_view::npos ? "" : line.substr(blank + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    transfer->response->status_line = std::string(rest);
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    transfer->response->headers.emplace_back(std::string(line.substr(0, colon)),
                                             std::string(value));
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
  Transfer transfer{&options, &response};
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(c, CURLOPT_USERAGENT, "zel-server/1.0");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  std::string proxy = ProxyFor(url);
  // An empty proxy text makes libcurl connect directly, whatever its own
  // reading of the environment would say.
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  if (options.timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  if (options.stall_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
  }
  if (body != nullptr) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  std::unique_ptr<curl_slist, ListDeleter> list;
  auto add = [&](const std::string& name, const std::string& value) {
    curl_slist* next = curl_slist_append(list.get(), (name + ": " + value).c_str());
    list.release();
    list.reset(next);
  };
  for (const auto& [name, value] : extra) add(name, value);
  for (const auto& [name, value] : options.headers) add(name, value);
  if (body != nullptr) add("Expect", "");  // send the body at once
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

  CURLcode code = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  if (code != CURLE_OK) {
    std::string why = transfer.sink_refused   ? "the body could not be stored"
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
  CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0);
  if (code != CURLUE_OK) return Error("parse \"" + url + "\": " + curl_url_strerror(code));
  char* scheme = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    return Error("parse \"" + url + "\": missing protocol scheme");
  }
  std::string word = scheme;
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
  std::string copy(body);
  return Perform("POST", url, &copy, options, {{"Content-Type", content_type}});
}

}  // namespace platform
