// A stand-in for the update server on loopback: answers GETs from a table of
// paths and records every request's path and query as it arrived.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace testing_support {

class FakeUpdateServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };
  struct Request {
    std::string path;
    std::string query;  // the raw text after "?", "" without one
  };

  // Starts serving on 127.0.0.1 at a free port; paths not in the table get 404.
  FakeUpdateServer();
  ~FakeUpdateServer();
  FakeUpdateServer(const FakeUpdateServer&) = delete;
  FakeUpdateServer& operator=(const FakeUpdateServer&) = delete;

  // "http://127.0.0.1:PORT"
  std::string base() const;
  void Set(const std::string& path, Answer answer);
  std::vector<Request> requests() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<Request> requests_;
};

}  // namespace testing_support
