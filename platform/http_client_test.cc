/*
 * Exercises HttpGet and HttpPost against HostilePeer servers that answer with scripted bytes,
 * checking which schemes are spoken, how the proxy is chosen from the environment, that addresses
 * go out verbatim, and where an answer's body is made to end. Ok and Redirect build whole answers,
 * EnvSetting changes the environment only for one scope, and Since measures how long a request
 * took. Each request carries a timeout, stall timeout or body limit, so a client that waits or
 * reads too much shows up as a time over the bound or as an error, not as a hung test.
 */
#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/download_client.h"
#include "tests/hostile_peer.h"
#include "tests/test_support.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testing_support::HostileAnswer;
using testing_support::HostilePeer;
using testing_support::ScopedTempDir;

// Content-Length and Connection: close let the client end the answer right after the body, with no
// wait for the peer to close.
std::string Ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

std::string Redirect(const std::string& location) {
  return "HTTP/1.1 302 Found\r\nLocation: " + location +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// Sets an environment variable, or removes it for nullptr, while it lives.
class EnvSetting {
 public:
  // name is copied into name_ because the destructor needs it after the caller's pointer may be
  // gone.
  EnvSetting(const char* name, const char* value) : name_(name) {
    // old_ stays empty only when the variable was unset, so the destructor can tell unset from
    // set-to-empty and restore either one.
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvSetting() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::chrono::milliseconds Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

TEST(HttpClientTest, SpeaksOnlyHttpAndHttpsAtTheStartAndOnEveryRedirect) {
  ScopedTempDir dir;
  const std::string secret = dir.path() + "/secret.txt";
  testing_support::WriteFileOrDie(secret, "the secret");
  // Would-be servers of the other protocols: each sees nothing.
  HostilePeer target(HostileAnswer{"220 ready\r\n", "", true});
  // Every other-scheme address points at this one peer, so a Connections() count of zero shows
  // that no request reached it, either directly or through a redirect.
  const std::string port = std::to_string(target.port());
  const std::vector<std::string> elsewhere = {
      "ftp://127.0.0.1:" + port + "/pub/file.txt",
      "gopher://127.0.0.1:" + port + "/_chosen%20bytes",
      "file://" + secret,
      "dict://127.0.0.1:" + port + "/d:word",
  };
  for (const std::string& url : elsewhere) {
    // Only the by_redirect pass uses this peer; its POST checks that the scheme rule also holds
    // for a redirected POST.
    HostilePeer redirecting(HostileAnswer{Redirect(url)});
    for (bool by_redirect : {false, true}) {
      SCOPED_TRACE(url + (by_redirect ? " by a redirect" : " asked directly"));
      HttpRequestOptions options;
      options.timeout = 5s;
      HttpResponse got =
          by_redirect ? HttpPost(redirecting.Url("/gateway"), "{}", "application/json", options)
                      : HttpGet(url, options);
      EXPECT_FALSE(got.err.ok());
      EXPECT_EQ(got.body.find("the secret"), std::string::npos);
      EXPECT_EQ(target.Connections(), 0u);
    }
  }
}

TEST(HttpClientTest, OurProxyRuleAloneDecides) {
  // The proxy answers every request it gets; a direct request to these
  // names fails, as they resolve nowhere.
  HostilePeer proxy(HostileAnswer{Ok("{\"via\":\"proxy\"}")});
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  const struct {
    const char* name;
    const char* no_proxy_upper;  // nullptr: unset
    const char* no_proxy_lower;
    const char* url;
    bool via_proxy;
  } cases[] = {
      {"a leading dot names only sub-domains", ".centre.test", nullptr,
       "http://centre.test/api/info.json", true},
      {"NO_PROXY is read before no_proxy", "other.test", "centre.test",
       "http://centre.test/api/info.json", true},
      {"no_proxy when NO_PROXY is unset", nullptr, "centre.test",
       "http://centre.test/api/info.json", false},
      {"a sub-domain of a leading-dot entry", ".centre.test", nullptr,
       "http://updates.centre.test/api/info.json", false},
      {"a wildcard entry", "*.centre.test", nullptr, "http://updates.centre.test/api/info.json",
       false},
  };
  // The other proxy variables are cleared for the whole test so that HTTP_PROXY alone names the
  // proxy and only NO_PROXY and no_proxy vary.
  EnvSetting https_upper("HTTPS_PROXY", nullptr), https_lower("https_proxy", nullptr);
  EnvSetting http_lower("http_proxy", nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so each case's settings are undone at the end of its iteration.
    EnvSetting http_proxy("HTTP_PROXY", proxy_url.c_str());
    EnvSetting upper("NO_PROXY", c.no_proxy_upper);
    EnvSetting lower("no_proxy", c.no_proxy_lower);
    // Requests accumulate on the one proxy peer, so each case counts only those after this mark.
    const size_t before = proxy.Requests().size();

    HttpRequestOptions options;
    options.timeout = 10s;
    HttpResponse got = HttpGet(c.url, options);
    // A direct request to these names fails, so success here means the request went through the
    // proxy.
    EXPECT_EQ(got.err.ok(), c.via_proxy) << got.err.message();
    EXPECT_EQ(proxy.Requests().size() - before, c.via_proxy ? 1u : 0u);

    ScopedTempDir dir;
    DownloadClient client;
    // The download client must follow the same rule, so a proxied case shows a second request on
    // the proxy.
    DownloadRequestResult request = NewDownloadRequest(dir.path() + "/file", c.url);
    ASSERT_TRUE(request.err.ok());
    DownloadResponse downloaded = client.Get(request.request);
    EXPECT_EQ(downloaded.err.ok(), c.via_proxy) << downloaded.err.message();
    EXPECT_EQ(proxy.Requests().size() - before, c.via_proxy ? 2u : 0u);
  }
}

TEST(HttpClientTest, SendsEveryAddressAsGiven) {
  HostilePeer server(HostileAnswer{Ok("[]")});
  const char* paths[] = {
      "/bin/TARNUpdate/../windows-amd64.json?time=2024-03-05_14:07:09",
      "/bin/TARNUpdate/./windows-amd64.json",
      "/sbUpdate/a/../../sbUpdate.json",
  };
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    HttpResponse got = HttpGet(server.Url(path));
    ASSERT_TRUE(got.err.ok()) << got.err.message();
    std::string head = server.Requests().back();
    // Only the request line is compared; the dot segments must reach the server exactly as
    // written.
    EXPECT_EQ(head.substr(0, head.find("\r\n")), std::string("GET ") + path + " HTTP/1.1");
  }
}

TEST(HttpClientTest, EndAfterHeadersTakesTheAnswerWithoutItsBody) {
  // Only 11 of the 100 announced body bytes are sent, so a client that read the body would wait on
  // the peer.
  const std::string hold_head =
      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nX-Launcher: up\r\n\r\nfirst bytes";
  HostilePeer holding(HostileAnswer{hold_head, "", true});
  HostilePeer redirecting(HostileAnswer{Redirect(holding.Url("/o/checkstatus"))});
  HostilePeer interim(
      HostileAnswer{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 503 Busy\r\n"
                    "Content-Length: 50\r\n\r\n",
                    "", true});
  HostilePeer endless(HostileAnswer{HostileAnswer::Head("200 OK"), "trickle ", false});
  const struct {
    const char* name;
    std::string url;
    int status;
  } cases[] = {
      {"headers, then silence", holding.Url("/o/checkstatus"), 200},
      {"a redirect is followed first", redirecting.Url("/o/checkstatus"), 200},
      {"an interim answer is passed over", interim.Url("/o/updatestatus/upload"), 503},
      {"a body that never ends", endless.Url("/o/updatestatus/upload"), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequestOptions options;
    // The stall timeout is far beyond the 10-second bound below, so finishing in time shows the
    // client did not wait for body bytes.
    options.stall_timeout = 30s;
    options.end_after_headers = true;
    auto start = std::chrono::steady_clock::now();
    HttpResponse got = HttpPost(c.url, "{}", "application/json", options);
    EXPECT_LT(Since(start), 10s) << "it waited for a body";
    EXPECT_TRUE(got.err.ok()) << got.err.message();
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, "");
  }
}

// A manifest trickled at 2 bytes a second passes the stall bound of 1 byte
// a second but not the floor under the average rate.
TEST(HttpClientTest, AnAnswerBelowTheRateFloorEnds) {
  // Sending "[" every 500 ms gives 2 bytes a second, and the JSON value never completes, so
  // kFirstJsonValue cannot end the transfer before the rate floor does.
  HostilePeer trickle(HostileAnswer{HostileAnswer::Head("200 OK"), "[", false, 500ms});
  for (HttpBodyEnd end : {HttpBodyEnd::kWhole, HttpBodyEnd::kFirstJsonValue}) {
    HttpRequestOptions options;
    options.stall_timeout = 30s;
    options.rate_floor = RateFloor{1024, 2s};
    options.body_end = end;
    auto start = std::chrono::steady_clock::now();
    HttpResponse got = HttpGet(trickle.Url("/sbUpdate/sbUpdate.json"), options);
    EXPECT_LT(Since(start), 20s);
    EXPECT_EQ("Get \"" + trickle.Url("/sbUpdate/sbUpdate.json") +
                  "\": the transfer is slower than 1024 bytes a second over 2 s",
              got.err.message());
  }
  // The default options must use the system-wide floor's window.
  EXPECT_EQ(kNetworkRateFloor.window, HttpRequestOptions().rate_floor.window);
}

TEST(HttpClientTest, JsonAnswersEndWithTheirFirstValue) {
  // The last string holds "{", "[" and an escaped quote, so a value-end finder that counted
  // brackets inside strings would end in the wrong place.
  const std::string manifest = R"({"version":"2","hash":"123","localParentPath":"b{[\"x"})";
  const std::string gzip_head =
      HostileAnswer::Head("200 OK", {"Content-Type: application/json", "Content-Encoding: gzip"});
  const std::string plain_head = HostileAnswer::Head("200 OK", {"Content-Type: application/json"});
  const struct {
    const char* name;
    HostileAnswer answer;
    HttpBodyEnd end;
    std::string body;  // what the reader gets
    bool ok;
  } cases[] = {
      {"an idle connection after the value",
       {plain_head + " \n" + manifest, "", true},
       HttpBodyEnd::kFirstJsonValue,
       " \n" + manifest,
       true},
      {"endless blanks after the value",
       {plain_head + manifest, "  \r\n\t", false},
       HttpBodyEnd::kFirstJsonValue,
       manifest,
       true},
      {"512 MiB of blanks after it, compressed",
       {gzip_head + testing_support::GzipOfTextAndBlanks(manifest, size_t{512} << 20), "", true},
       HttpBodyEnd::kFirstJsonValue,
       manifest,
       true},
      {"a number is complete at the byte after it",
       {plain_head + "42,", "", true},
       HttpBodyEnd::kFirstJsonValue,
       "42,",
       true},
      {"no value at all",
       {plain_head + "<html>502</html>", "", true},
       HttpBodyEnd::kFirstJsonValue,
       "<",
       true},
      {"exactly one value: text after it ends the answer at once",
       {plain_head + manifest + "  \n and more", "", true},
       HttpBodyEnd::kOneJsonValue,
       manifest + "  \n a",
       true},
      {"exactly one value: blanks to the answer's end",
       {plain_head + manifest + " \n", "", false},
       HttpBodyEnd::kOneJsonValue,
       manifest + " \n",
       true},
      {"a value that never ends",
       {plain_head + "[", "[{\"a\":[", false},
       HttpBodyEnd::kFirstJsonValue,
       "",
       false},
      {"endless blanks after the one value",
       {plain_head + manifest, "    ", false},
       HttpBodyEnd::kOneJsonValue,
       "",
       false},
      {"a whole answer that never ends",
       {plain_head + manifest, "    ", false},
       HttpBodyEnd::kWhole,
       "",
       false},
      {"a compressed bomb",
       {gzip_head + testing_support::GzipOfZeros(size_t{1} << 30), "", true},
       HttpBodyEnd::kWhole,
       "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostilePeer server(c.answer);
    HttpRequestOptions options;
    options.stall_timeout = 30s;
    options.body_end = c.end;
    // 4 << 20 is 4194304, the number that appears in the expected error message.
    options.body_limit = kLargestJsonAnswer;
    auto start = std::chrono::steady_clock::now();
    HttpResponse got = HttpGet(server.Url("/sbUpdate/sbUpdate.json"), options);
    EXPECT_LT(Since(start), 10s) << "it waited for the answer's end";
    EXPECT_EQ(got.status, 200);
    if (c.ok) {
      EXPECT_TRUE(got.err.ok()) << got.err.message();
      EXPECT_EQ(got.body, c.body);
    } else {
      EXPECT_EQ(got.err.message(), "Get \"" + server.Url("/sbUpdate/sbUpdate.json") +
                                       "\": the answer is larger than 4194304 bytes");
      // Even a failed answer keeps no more than the limit in the body.
      EXPECT_LE(got.body.size(), kLargestJsonAnswer);
    }
  }
}

}  // namespace
}  // namespace platform
