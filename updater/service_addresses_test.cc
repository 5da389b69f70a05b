/*
 * Tests checkEnvironment and its helpers against real loopback peers. FakeGateway is an HTTP
 * server on its own thread that records each request and gives one fixed answer. RawPeer is a raw
 * socket that can cut an answer short, stay silent or act as a proxy. Each case calls Reset, which
 * rebuilds a scratch installation with a metabase/ro folder, reopens the log and sets every global
 * setting to "stale" so that one left unwritten shows up. Checks then compare the six addresses,
 * the JSON log lines and the requests received. Proxy variables are cleared in SetUp and restored
 * in TearDown.
 */
#include "updater/service_addresses.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "build_values.h"
#include "plinthkit/logginghelper/logging_helper.h"
#include "tests/test_support.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
using testing_support::ReadFileOrEmpty;
using testing_support::ScopedTempDir;
using testing_support::WriteFileOrDie;

// A gateway on loopback that records every request and gives one answer.
class FakeGateway {
 public:
  struct Request {
    std::string target;
    std::string body;
    std::multimap<std::string, std::string> headers;  // as the peer sent them
  };

  FakeGateway(int status, std::string body) {
    // Status and body are captured by value; the handler runs on the server's thread after the
    // constructor has returned.
    server_.Post(kPath, [this, status, body](const httplib::Request& req, httplib::Response& res) {
      Request seen{req.target, req.body, {}};
      for (const auto& [name, value] : req.headers) {
        // The server library adds the connection's addresses as headers.
        if (!name.starts_with("REMOTE_") && !name.starts_with("LOCAL_")) {
          seen.headers.emplace(name, value);
        }
      }
      {
        // Requests are appended under the lock, because the test reads them from another thread.
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(std::move(seen));
      }
      res.status = status;
      res.set_content(body, "application/json");
    });
    // Binds to a free port on loopback chosen by the system; url() uses the port it returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks, so it runs on its own thread. The constructor then waits until the
    // server is running, so a request sent at once is accepted.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeGateway() {
    // stop() makes the blocked listen return, and only then can the join finish.
    server_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + kPath; }
  std::vector<Request> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy taken under the lock, so the caller can read it without racing the handler.
    return requests_;
  }

 private:
  static constexpr char kPath[] = "/o/updater/updatergateway";
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Request> requests_;
};

// A peer on a raw socket: it reads each request whole, records its head and
// then writes `answer` and closes, or, with no answer, holds the connection
// open until it is destroyed. It also serves as a recording proxy.
class RawPeer {
 public:
  // The zeroed address has port 0, so bind picks a free port and getsockname reads it back. A
  // failure is recorded without stopping the test.
  explicit RawPeer(std::optional<std::string> answer) : answer_(std::move(answer)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawPeer() {
    // The flag is seen within one 50 ms poll. held_ is closed only after the join, when the
    // serving thread no longer adds to it.
    stop_ = true;
    thread_.join();
    for (int fd : held_) close(fd);
    close(listener_);
  }

  int port() const { return port_; }
  std::vector<std::string> heads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return heads_;
  }

 private:
  void Serve() {
    // Serves one connection at a time; polling with a timeout lets the loop notice stop_.
    while (!stop_) {
      pollfd ready{listener_, POLLIN, 0};
      if (poll(&ready, 1, 50) <= 0) continue;
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      std::string request = ReadRequest(fd);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Records the head only: everything before the blank line that ends the request head.
        heads_.push_back(request.substr(0, request.find("\r\n\r\n")));
      }
      if (answer_) {
        (void)!write(fd, answer_->data(), answer_->size());
        // Shutdown before close, so the client sees the end of the answer at once.
        shutdown(fd, SHUT_RDWR);
        close(fd);
      } else {
        // Kept open with no answer until destruction; this is how a silent gateway is simulated.
        held_.push_back(fd);
      }
    }
  }

  // The head and as much body as its Content-Length announces.
  std::string ReadRequest(int fd) {
    std::string data;
    char buffer[4096];
    while (!stop_) {
      // Once the head is complete, the reader waits for as much body as Content-Length announces.
      // The value is read 16 characters after the header name, which is the length of
      // "Content-Length: ". Example: "Content-Length: 90" makes it stop once data holds the head,
      // the 4-byte blank line and 90 more bytes.
      size_t end = data.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = data.substr(0, end);
        size_t at = head.find("Content-Length: ");
        size_t body = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
        if (data.size() >= end + 4 + body) break;
      }
      pollfd ready{fd, POLLIN, 0};
      if (poll(&ready, 1, 50) <= 0) continue;
      ssize_t n = read(fd, buffer, sizeof buffer);
      // A closed connection or a read error ends the request with whatever has arrived.
      if (n <= 0) break;
      data.append(buffer, static_cast<size_t>(n));
    }
    return data;
  }

  std::optional<std::string> answer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<int> held_;
  std::mutex mutex_;
  std::vector<std::string> heads_;
};

std::string HttpAnswer(const std::string& body) {
  // "Connection: close" together with an exact Content-Length lets the client end the exchange
  // when the peer closes.
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// A port on loopback on which nothing listens.
int ClosedPort() {
  // Binding to port 0 gets a free port, which is closed at once so that a connection to it is
  // refused.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// Both spellings of each proxy variable, so no proxy setting from the test environment reaches the
// client.
const char* const kProxyVariables[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                       "https_proxy", "NO_PROXY",   "no_proxy"};

// The six working addresses, in the order of the settings.
std::vector<std::string> SixAddresses() {
  return {UpdaterApiURL,   UpdaterBinURL, UpdaterDiffURL,
          UpdateStatusURL, SbUpdateURL,   ZelLiveSbUpdateURL};
}

struct LogLine {
  std::string level;
  std::string values;  // the values inside the brackets
};

class ServiceAddressesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kProxyVariables) {
      // Only variables that were set are saved, so TearDown leaves unset ones unset.
      if (const char* value = getenv(name)) saved_env_.emplace_back(name, value);
      unsetenv(name);
    }
    Reset();
  }
  void TearDown() override {
    for (const char* name : kProxyVariables) unsetenv(name);
    for (const auto& [name, value] : saved_env_) setenv(name.c_str(), value.c_str(), 1);
  }

  // A fresh installation folder and log, for each case of a table.
  void Reset() {
    log_path_ = dir_.path() + "/logs/updater.log";
    install_ = dir_.path() + "/install";
    // Removes the log and installation from the previous case, so each table row starts empty.
    fs::remove_all(dir_.path() + "/logs");
    fs::remove_all(install_);
    plinthkit::logginghelper::Init(log_path_, true, 3, 10, 10, true);
    fs::create_directories(install_ + "/metabase/ro");
    // Stale values, so that a setting left unwritten shows.
    for (std::string* setting :
         {&UpdateGatewayURL, &CenterCodePrefix, &UpdaterApiURL, &UpdaterBinURL, &UpdaterDiffURL,
          &UpdateStatusURL, &SbUpdateURL, &ZelLiveSbUpdateURL, &welcomeLine}) {
      *setting = "stale";
    }
  }

  void AddEntry(const std::string& name) {
    fs::create_directories(install_ + "/metabase/ro/" + name);
  }

  // Fixed build values; the only varying input is the gateway URL. The 10-second limit keeps a
  // hanging case short.
  EnvironmentOptions Options(const std::string& gateway_url) {
    EnvironmentOptions options;
    options.build = BuildValues{
        .appEnv = "norbprod",
        .clientName = "NORB",
        .buildCenterCodePrefix = "cc_",
        .buildApiURL = "http://updates.test/api/",
        .buildBinURL = "http://updates.test/bin/",
        .buildDiffURL = "http://updates.test/diff/",
        .buildStatusURL = "http://status.test/o/updatestatus/upload",
        .buildSbUpdateURL = "http://updates.test/sbUpdate/",
        .buildZelLiveSbUpdateURL = "",
        .buildGatewayURL = gateway_url,
    };
    options.base_folder = install_;
    options.gateway_time_limit = std::chrono::seconds(10);
    return options;
  }

  static std::vector<std::string> BuildAddresses(const EnvironmentOptions& options) {
    const BuildValues& b = options.build;
    return {b.buildApiURL,    b.buildBinURL,      b.buildDiffURL,
            b.buildStatusURL, b.buildSbUpdateURL, b.buildZelLiveSbUpdateURL};
  }

  // Every line of the log file so far, with the position checked.
  std::vector<LogLine> Log() {
    std::vector<LogLine> lines;
    std::istringstream in(ReadFileOrEmpty(log_path_));
    // Every line must be JSON. The message starts with the source file and position and ends with
    // the logged values in brackets. Example: "a.cc:7 [xy]" has '[' at index 7 and size 11, so
    // substr(8, 2) gives "xy".
    for (std::string text; std::getline(in, text);) {
      nlohmann::json line = nlohmann::json::parse(text);
      std::string message = line["M"];
      size_t open = message.find('[');
      EXPECT_TRUE(message.starts_with("service_addresses.cc:") ||
                  message.starts_with("center_directory.cc:"))
          << message;
      EXPECT_TRUE(message.ends_with("]")) << message;
      lines.push_back({line["L"], message.substr(open + 1, message.size() - open - 2)});
    }
    return lines;
  }

  std::vector<std::string> ErrorValues() {
    std::vector<std::string> values;
    for (const LogLine& line : Log()) {
      // Every line logged in these tests must be at ERROR level.
      EXPECT_EQ(line.level, "ERROR") << line.values;
      values.push_back(line.values);
    }
    return values;
  }

  ScopedTempDir dir_;
  std::string log_path_;
  std::string install_;
  std::vector<std::pair<std::string, std::string>> saved_env_;
};

// The secure-browser address is under the key "SB_UPDATE_URLs"; the later case on "SB_UPDATE_URL"
// shows that the key without the final s is ignored.
const char kFullAnswer[] =
    R"({"isSpecificURLRequired":true,"UPDATER_API_URL":"http://c.test/api/",)"
    R"("UPDATER_BIN_URL":"http://c.test/bin/","UPDATER_DIFF_URL":"http://c.test/diff/",)"
    R"("UPDATE_STATUS_URL":"http://c.test/status","SB_UPDATE_URLs":"http://c.test/sb/",)"
    R"("ZEL_LIVE_SB_UPDATE_URL":"http://c.test/live/"})";
const std::vector<std::string> kFullAddresses = {"http://c.test/api/",  "http://c.test/bin/",
                                                 "http://c.test/diff/", "http://c.test/status",
                                                 "http://c.test/sb/",   "http://c.test/live/"};

// The exact body expected for a centre code: the code, "NA" as the version and the zero report
// time as the request encodes it.
std::string GatewayBody(const std::string& code) {
  return R"({"learningCenterId":")" + code +
         R"(","updateVersion":"NA","latestUploadedDateTimeClient":"0001-01-01T00:00:00Z"})";
}

// "cc_100" is sent because it sorts before "cc_20": '1' comes before '2'. "CC_7" does not match
// the case-sensitive prefix, so no centre is found and an error is logged. "cc_" is found but
// yields an empty code, so nothing is sent and nothing is logged.
TEST_F(ServiceAddressesTest, CentreFolderDecidesTheRequest) {
  const struct {
    const char* name;
    std::vector<std::string> entries;
    std::string sent_code;  // "" when no request may be sent
    std::vector<std::string> errors;
  } cases[] = {
      {"byte order picks cc_100", {"cc_20", "cc_100"}, "100", {}},
      {"a file named like a centre", {"cc_notes.txt"}, "notes.txt", {}},
      {"upper-case prefix is no centre", {"CC_7"}, "", {"Failed To get Center Details"}},
      {"nothing under metabase/ro", {}, "", {"Failed To get Center Details"}},
      {"an entry named only the prefix", {"cc_"}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    for (const std::string& entry : c.entries) AddEntry(entry);
    // A new gateway per case, so its request list holds only that case's requests.
    FakeGateway gateway(200, kFullAnswer);
    EnvironmentOptions options = Options(gateway.url());
    checkEnvironment(options);

    auto requests = gateway.requests();
    if (c.sent_code.empty()) {
      EXPECT_TRUE(requests.empty());
      EXPECT_EQ(SixAddresses(), BuildAddresses(options));
    } else {
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].body, GatewayBody(c.sent_code));
      EXPECT_EQ(SixAddresses(), kFullAddresses);
    }
    EXPECT_EQ(ErrorValues(), c.errors);
    // The gateway, prefix and welcome line come from the build values whatever path was taken.
    EXPECT_EQ(UpdateGatewayURL, gateway.url());
    EXPECT_EQ(CenterCodePrefix, "cc_");
    EXPECT_EQ(welcomeLine, "WELCOME TO TARN ZEL FOR NORB");
  }
}

TEST_F(ServiceAddressesTest, MissingMetabaseFolder) {
  // Without metabase there is no centre: one error, no request, the defaults.
  fs::remove_all(install_ + "/metabase");
  FakeGateway gateway(200, kFullAnswer);
  EnvironmentOptions options = Options(gateway.url());
  checkEnvironment(options);
  EXPECT_TRUE(gateway.requests().empty());
  EXPECT_EQ(SixAddresses(), BuildAddresses(options));
  EXPECT_EQ(ErrorValues(), std::vector<std::string>{"Failed To get Center Details"});
}

TEST_F(ServiceAddressesTest, EmptyGatewayAddressSendsNothing) {
  AddEntry("cc_1");
  EnvironmentOptions options = Options("");
  checkEnvironment(options);
  EXPECT_EQ(UpdateGatewayURL, "");
  EXPECT_EQ(SixAddresses(), BuildAddresses(options));
  // An empty gateway address is not an error: nothing is logged.
  EXPECT_TRUE(Log().empty());
}

TEST_F(ServiceAddressesTest, RequestBodyAndHeaders) {
  AddEntry("cc_a&b<c>");
  FakeGateway gateway(200, kFullAnswer);
  checkEnvironment(Options(gateway.url()));

  auto requests = gateway.requests();
  ASSERT_EQ(requests.size(), 1u);
  const FakeGateway::Request& r = requests[0];
  EXPECT_EQ(r.body, R"({"learningCenterId":"a\u0026b\u003cc\u003e","updateVersion":"NA",)"
                    R"("latestUploadedDateTimeClient":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(r.target, "/o/updater/updatergateway") << "no query is added";
  ASSERT_EQ(r.headers.count("Content-Type"), 1u);
  EXPECT_EQ(r.headers.find("Content-Type")->second, "application/json");
  // Content-Length equals the body actually received.
  EXPECT_EQ(r.headers.find("Content-Length")->second, std::to_string(r.body.size()));
  // Only what the client adds by default besides the content type.
  const std::set<std::string> allowed = {
      "Host", "User-Agent", "Accept", "Accept-Encoding", "Content-Type", "Content-Length"};
  for (const auto& [name, value] : r.headers) {
    // Any header outside this set is reported with its value.
    EXPECT_TRUE(allowed.count(name)) << name << ": " << value;
  }
  EXPECT_TRUE(Log().empty());
}

TEST_F(ServiceAddressesTest, AnswersThatAreUsedOrNot) {
  // The status is not looked at, and missing or null strings become empty. "flag false" swaps the
  // first "true" in kFullAnswer, which is the flag's value. An absent flag and a JSON null answer
  // both keep the defaults without logging.
  const struct {
    const char* name;
    int status;
    std::string body;
    std::vector<std::string> addresses;  // empty: the build values
  } cases[] = {
      {"every address", 200, kFullAnswer, kFullAddresses},
      {"status 500 is not looked at; absent texts become empty",
       500,
       R"({"isSpecificURLRequired":true,"UPDATER_API_URL":"http://c.test/api/"})",
       {"http://c.test/api/", "", "", "", "", ""}},
      {"SB_UPDATE_URL is not the secure-browser field",
       200,
       R"({"isSpecificURLRequired":true,"UPDATER_API_URL":"a","SB_UPDATE_URL":"http://c.test/sb/"})",
       {"a", "", "", "", "", ""}},
      {"keys in lower case",
       200,
       R"({"isspecificurlrequired":true,"updater_api_url":"a","sb_update_urls":"e"})",
       {"a", "", "", "", "e", ""}},
      {"null texts become empty",
       200,
       R"({"isSpecificURLRequired":true,"UPDATER_API_URL":null,"UPDATER_BIN_URL":"b"})",
       {"", "b", "", "", "", ""}},
      {"flag false",
       200,
       std::string(kFullAnswer).replace(std::string(kFullAnswer).find("true"), 4, "false"),
       {}},
      {"flag absent", 200, R"({"UPDATER_API_URL":"a"})", {}},
      {"a null answer", 200, "null", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    AddEntry("cc_1234");
    FakeGateway gateway(c.status, c.body);
    EnvironmentOptions options = Options(gateway.url());
    checkEnvironment(options);
    EXPECT_EQ(gateway.requests().size(), 1u);
    EXPECT_EQ(SixAddresses(), c.addresses.empty() ? BuildAddresses(options) : c.addresses);
    EXPECT_TRUE(Log().empty());
  }
}

// A body that is empty, not JSON, followed by trailing text, or holding a field of the wrong type
// cannot be decoded. Each case logs the one fixed unmarshaling line and keeps the defaults.
TEST_F(ServiceAddressesTest, UndecodableAnswersFallBack) {
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"empty body", ""},
      {"not JSON", "<html>502 Bad Gateway</html>"},
      {"trailing text", std::string(kFullAnswer) + " and more"},
      {"flag given as a string", R"({"isSpecificURLRequired":"true","UPDATER_API_URL":"a"})"},
      {"address given as a number", R"({"isSpecificURLRequired":true,"UPDATER_API_URL":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    AddEntry("cc_1234");
    FakeGateway gateway(200, c.body);
    EnvironmentOptions options = Options(gateway.url());
    checkEnvironment(options);
    EXPECT_EQ(SixAddresses(), BuildAddresses(options));
    EXPECT_EQ(ErrorValues(), std::vector<std::string>{"Error occured unmarshaling"});
  }
}

TEST_F(ServiceAddressesTest, ExchangeFailuresFallBack) {
  // Announces 100 body bytes but sends far fewer and closes, so reading the answer fails.
  RawPeer cut_short(
      std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n"
                  "\r\n{\"isSpecificURLRequired\":true"));
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/o/updater/updatergateway";
  const std::string cut = "http://127.0.0.1:" + std::to_string(cut_short.port()) + "/gateway";
  const struct {
    const char* name;
    std::string url;
    // The exact text after the prefix comes from the URL parser or the network error, so only the
    // start is compared.
    std::string logged_prefix;  // the error line begins with this
  } cases[] = {
      {"no valid URL", "http://bad host/gateway",
       "Failed Get Center Specific Status:  parse \"http://bad host/gateway\": "},
      {"no scheme", "status.test/o/updater/updatergateway",
       "Failed Get Center Specific Status:  parse \"status.test/o/updater/updatergateway\": "},
      {"connection refused", refused, "Post \"" + refused + "\": "},
      {"body cut short", cut, "Post \"" + cut + "\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    AddEntry("cc_1234");
    EnvironmentOptions options = Options(c.url);
    checkEnvironment(options);
    EXPECT_EQ(SixAddresses(), BuildAddresses(options));
    std::vector<std::string> errors = ErrorValues();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with(c.logged_prefix)) << errors[0];
    // Longer than the prefix, so the underlying error's own words follow.
    EXPECT_GT(errors[0].size(), c.logged_prefix.size()) << "the error's own words follow";
  }
}

TEST_F(ServiceAddressesTest, SilentGatewayGivesUpAtTheLimit) {
  RawPeer silent(std::nullopt);
  AddEntry("cc_1234");
  std::string url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/gateway";
  EnvironmentOptions options = Options(url);
  // The silent peer never answers, so only the overall limit can end the exchange.
  options.gateway_time_limit = std::chrono::milliseconds(1500);
  auto start = std::chrono::steady_clock::now();
  checkEnvironment(options);
  auto waited = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(silent.heads().size(), 1u) << "the request arrived";
  // Between 1.4 s and 10 s: long enough for the 1.5 s limit, and short of the 10 s that Options
  // would have given.
  EXPECT_GE(waited, std::chrono::milliseconds(1400));
  EXPECT_LT(waited, std::chrono::seconds(10));
  EXPECT_EQ(SixAddresses(), BuildAddresses(options));
  std::vector<std::string> errors = ErrorValues();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Post \"" + url + "\": ")) << errors[0];
}

// The build addresses are the two bases with fixed paths appended.
TEST(BuildValuesTest, AddressesFormedFromTheTwoBases) {
  const std::string update = build::kUpdateBase, status = build::kStatusBase;
  const BuildValues& b = ThisBuild();
  EXPECT_EQ(b.buildApiURL, update + "/api/");
  EXPECT_EQ(b.buildBinURL, update + "/bin/");
  EXPECT_EQ(b.buildDiffURL, update + "/diff/");
  EXPECT_EQ(b.buildStatusURL, status + "/o/updatestatus/upload");
  EXPECT_EQ(b.buildSbUpdateURL, update + "/sbUpdate/");
  EXPECT_EQ(b.buildZelLiveSbUpdateURL, build::kZelLiveSbUpdateURL);
  EXPECT_EQ(b.buildGatewayURL, status + "/o/updater/updatergateway");
  EXPECT_EQ(b.appEnv, build::kAppEnv);
  EXPECT_EQ(b.clientName, build::kClientName);
  EXPECT_EQ(b.buildCenterCodePrefix, build::kCenterCodePrefix);
  // Scheme and host only: the fixed paths above are appended to them.
  for (const std::string& base : {update, status}) {
    EXPECT_TRUE(base.starts_with("http://") || base.starts_with("https://")) << base;
    EXPECT_EQ(base.find('/', base.find("://") + 3), std::string::npos) << base;
  }
}

TEST(GatewayTimeLimitTest, TheProgramWaitsTwoMinutes) {
  // The program's default limit, and the value EnvironmentOptions starts with.
  EXPECT_EQ(kGatewayTimeLimit, std::chrono::seconds(120));
  EXPECT_EQ(EnvironmentOptions().gateway_time_limit, std::chrono::seconds(120));
}

TEST_F(ServiceAddressesTest, ProxyFromTheEnvironment) {
  RawPeer proxy(HttpAnswer(kFullAnswer));
  // The proxy answers every request with the full answer, so its addresses show that the request
  // went through it.
  setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  AddEntry("cc_1234");

  // A named host goes through the proxy, in absolute form.
  checkEnvironment(Options("http://gateway.centre.test/o/updater/updatergateway"));
  std::vector<std::string> heads = proxy.heads();
  ASSERT_EQ(heads.size(), 1u);
  // A request through a proxy names the whole target URL in absolute form.
  EXPECT_TRUE(
      heads[0].starts_with("POST http://gateway.centre.test/o/updater/updatergateway HTTP/1.1\r\n"))
      << heads[0];
  EXPECT_EQ(SixAddresses(), kFullAddresses);

  // Loopback never does.
  FakeGateway gateway(200, R"({"isSpecificURLRequired":true,"UPDATER_API_URL":"direct"})");
  // The loopback gateway is reached directly: the proxy's count stays at one.
  checkEnvironment(Options(gateway.url()));
  EXPECT_EQ(gateway.requests().size(), 1u);
  EXPECT_EQ(proxy.heads().size(), 1u);
  EXPECT_EQ(UpdaterApiURL, "direct");
  EXPECT_TRUE(Log().empty());
}

// Only the exact client "TARN" drops " FOR ", and "staging" is matched case-sensitively anywhere
// in the environment word. An empty client still gets " FOR ", hence the double space before "
// [s]".
TEST(WelcomeLineTest, FourForms) {
  const struct {
    std::string app_env;
    std::string client;
    std::string line;
  } cases[] = {
      {"norbprod", "NORB", "WELCOME TO TARN ZEL FOR NORB"},
      {"tarnprod", "TARN", "WELCOME TO TARN ZEL"},
      {"staging", "TARN", "WELCOME TO TARN ZEL [s]"},
      {"norbstaging", "NORB", "WELCOME TO TARN ZEL FOR NORB [s]"},
      {"staging-eu", "NORB", "WELCOME TO TARN ZEL FOR NORB [s]"},
      {"norbStaging", "NORB", "WELCOME TO TARN ZEL FOR NORB"},
      {"norbprod", "tarn", "WELCOME TO TARN ZEL FOR tarn"},
      {"norbprod", "TARN ", "WELCOME TO TARN ZEL FOR TARN "},
      {"norbprod", "", "WELCOME TO TARN ZEL FOR "},
      {"norbstaging", "", "WELCOME TO TARN ZEL FOR  [s]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ComposeWelcomeLine(c.app_env, c.client), c.line) << c.app_env << "/" << c.client;
  }
}

TEST_F(ServiceAddressesTest, WelcomeLineFromTheBuildValues) {
  // An empty gateway sends nothing, so only the welcome line is under test.
  EnvironmentOptions options = Options("");
  options.build.appEnv = "tarnstaging";
  options.build.clientName = "TARN";
  checkEnvironment(options);
  EXPECT_EQ(welcomeLine, "WELCOME TO TARN ZEL [s]");
}

}  // namespace
}  // namespace updater
