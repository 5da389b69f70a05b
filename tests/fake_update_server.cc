#include "tests/fake_update_server.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>

namespace testing_support {

FakeUpdateServer::FakeUpdateServer() : server_(std::make_unique<httplib::Server>()) {
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t mark = req.target.find('?');
    requests_.push_back({req.path, mark == std::string::npos ? "" : req.target.substr(mark + 1)});
    auto found = answers_.find(req.path);
    if (found == answers_.end()) {
      res.status = 404;
      res.set_content("404 page not found", "text/plain");
      return;
    }
    res.status = found->second.status;
    res.set_content(found->second.body, "application/json");
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake update server: no port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

FakeUpdateServer::~FakeUpdateServer() {
  server_->stop();
  thread_.join();
}

std::string FakeUpdateServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeUpdateServer::Set(const std::string& path, Answer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_[path] = std::move(answer);
}

std::vector<FakeUpdateServer::Request> FakeUpdateServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

}  // namespace testing_support
