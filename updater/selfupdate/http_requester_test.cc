/*
 * Tests HTTPRequester::Fetch against three servers: a fake update server, a bare listening socket
 * that never accepts, and a slow chunked httplib server. Only a 200 answer yields a body. Other
 * statuses and transport failures yield their error text and a null body. A server that sends
 * nothing is abandoned once the stall limit runs out. A server that keeps sending a few bytes is
 * read to the end even when the whole answer takes longer than that limit.
 */
#include "updater/selfupdate/http_requester.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <thread>

#include "tests/fake_update_server.h"

namespace updater::selfupdate {
namespace {

using testing_support::Answer;
using testing_support::FakeUpdateServer;

// Drains the stream to its end into one string, so a returned body can be compared with the
// expected text.
std::string ReadAll(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(HTTPRequesterTest, OnlyA200AnswerGivesABody) {
  FakeUpdateServer server;
  server.SetAnswer("/ok", Answer::Body(R"({"Version":"24.02.01"})"));
  server.SetAnswer("/broken", Answer::Body("oops", 500));
  // A 200 answer with an empty body must still give a non-null stream, one that reads as empty;
  // only error cases give a null body.
  server.SetAnswer("/empty", Answer::Body(""));
  struct {
    std::string path;
    std::string body;
    std::string err;  // after "bad http status from " + the address
  } cases[] = {
      {"/ok?time=2024-03-05_14:07:09", R"({"Version":"24.02.01"})", ""},
      {"/empty", "", ""},
      {"/missing?time=2024-03-05_14:07:09", "", ": 404 Not Found"},
      {"/broken", "", ": 500 Internal Server Error"},
  };
  // One requester serves every case, so no state from one fetch may leak into the next.
  HTTPRequester requester;
  for (const auto& c : cases) {
    std::string url = server.Base() + c.path;
    Requester::Result result = requester.Fetch(url);
    if (c.err.empty()) {
      EXPECT_TRUE(result.err.ok()) << url << ": " << result.err.message();
      ASSERT_NE(nullptr, result.body) << url;
      EXPECT_EQ(c.body, ReadAll(*result.body));
    } else {
      EXPECT_EQ("bad http status from " + url + c.err, result.err.message());
      EXPECT_EQ(nullptr, result.body);
    }
  }
  // The address goes out as given: the time query is not escaped.
  EXPECT_EQ("time=2024-03-05_14:07:09", server.Requests().at(0).query);
}

TEST(HTTPRequesterTest, TransportErrorIsReturnedUnchanged) {
  // Nothing listens on port 1 in the test's own network.
  Requester::Result result = HTTPRequester().Fetch("http://127.0.0.1:1/x.json");
  EXPECT_EQ(nullptr, result.body);
  // Only the prefix is fixed: find returning 0 means the message starts with the quoted address
  // and a colon, while the client's reason after it may vary.
  EXPECT_EQ(0u, result.err.message().find("Get \"http://127.0.0.1:1/x.json\": "))
      << result.err.message();
}

TEST(HTTPRequesterTest, ServerThatNeverAnswersIsGivenUp) {
  // A listening socket that is never accepted from: the connection is made by
  // the system, the request is taken, and no answer ever comes.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at zero, so bind picks a free one; getsockname below reads it back to build
  // the URL.
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
  // With a backlog the kernel completes the handshake without accept, so the connect limit is met
  // and only the stall limit can end the request.
  ASSERT_EQ(0, listen(fd, 4));
  socklen_t length = sizeof address;
  ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length));
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/i.json";

  // Short limits keep the test quick: 2 s to connect and 1 s without data before giving up.
  HTTPRequester requester(HTTPRequester::Limits{std::chrono::seconds(2), std::chrono::seconds(1)});
  auto started = std::chrono::steady_clock::now();
  Requester::Result result = requester.Fetch(url);
  auto waited = std::chrono::steady_clock::now() - started;
  close(fd);
  EXPECT_EQ(nullptr, result.body);
  EXPECT_EQ("Get \"" + url +
                "\": Operation too slow. Less than 1 bytes/sec transferred the last 1 seconds",
            result.err.message());
  // Staying well under the 30 s default shows the limits passed in were used.
  EXPECT_LT(waited, std::chrono::seconds(30));
}

TEST(HTTPRequesterTest, SlowAnswerThatKeepsComingIsNotCutOff) {
  // A few bytes every 300 ms for three times the stall limit.
  httplib::Server server;
  server.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
      // Ten writes 300 ms apart last about 3 s, three times the 1 s stall limit, yet every second
      // still carries bytes, so the transfer must not be cut.
      for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (!sink.write(i == 0 ? "[0" : ",0", 2)) return false;
      }
      sink.write("]", 1);
      sink.done();
      return true;
    });
  });
  // Binding before listening yields the port at once; the loop below then waits until the server
  // thread is actually running.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));

  HTTPRequester requester(HTTPRequester::Limits{std::chrono::seconds(2), std::chrono::seconds(1)});
  Requester::Result result = requester.Fetch("http://127.0.0.1:" + std::to_string(port) + "/slow");
  // The server is stopped and its thread joined before any ASSERT, because an early return would
  // destroy a joinable std::thread and terminate the process.
  server.stop();
  thread.join();
  ASSERT_TRUE(result.err.ok()) << result.err.message();
  // The first JSON value ends only at the final bracket, so all ten elements must arrive.
  EXPECT_EQ("[0,0,0,0,0,0,0,0,0,0]", ReadAll(*result.body));
}

}  // namespace
}  // namespace updater::selfupdate
