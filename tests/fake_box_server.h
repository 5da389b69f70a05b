// A stand-in for the local file server in tests: serves a fixed set of files
// on localhost:8888 (each test process has its own loopback network) and
// counts the requests it gets. A name it lacks gets a 404 with a short page.
#pragma once

#include <map>
#include <memory>
#include <string>

namespace testing_support {

class FakeBoxServer {
 public:
  // Starts serving; the port accepts connections when this returns.
  explicit FakeBoxServer(std::map<std::string, std::string> files, int port = 8888);
  ~FakeBoxServer();  // stops serving
  FakeBoxServer(const FakeBoxServer&) = delete;
  FakeBoxServer& operator=(const FakeBoxServer&) = delete;

  // Requests for `name` ("/" + name) so far.
  int RequestsFor(const std::string& name) const;

  // From now on the answer for `name` announces its whole length but the
  // connection is closed after `bytes` of the body.
  void CutOffAfter(const std::string& name, size_t bytes);
  int TotalRequests() const;

  static constexpr char kNotFoundPage[] = "404 page not found\n";

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace testing_support
