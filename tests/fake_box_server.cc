/*
 * Serves a fixed map of files over HTTP on a loopback port, counting requests per name and
 * optionally cutting a body short. All state sits in a heap State that the route handler and the
 * serving thread reach through a raw pointer, so neither lambda depends on where the FakeBoxServer
 * object lives. The request counters and cut_after are guarded by State's mutex. The file map is
 * set once in the constructor and then only read, so the handler reads it without the lock. The
 * constructor binds before starting the thread, so a busy port throws in the caller, and the
 * destructor stops the server before joining its thread.
 */
#include "tests/fake_box_server.h"

#include <httplib.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testing_support {

struct FakeBoxServer::State {
  httplib::Server server;
  std::thread thread;
  std::map<std::string, std::string> files;
  mutable std::mutex mutex;
  std::map<std::string, int> requests;
  std::map<std::string, size_t> cut_after;
  int total = 0;
};

FakeBoxServer::FakeBoxServer(std::map<std::string, std::string> files, int port)
    : state_(std::make_unique<State>()) {
  state_->files = std::move(files);
  State* state = state_.get();
  // The capture leaves out the leading slash: "/a/b.bin" is counted and looked up as "a/b.bin".
  state->server.Get(R"(/(.*))",
                    [state](const httplib::Request& request, httplib::Response& response) {
                      std::string name = request.matches[1];
                      {
                        std::lock_guard<std::mutex> lock(state->mutex);
                        ++state->requests[name];
                        ++state->total;
                      }
                      // npos means no cut was set for this name.
                      size_t cut = std::string::npos;
                      {
                        std::lock_guard<std::mutex> lock(state->mutex);
                        if (auto c = state->cut_after.find(name); c != state->cut_after.end())
                          cut = c->second;
                      }
                      auto it = state->files.find(name);
                      if (it == state->files.end()) {
                        response.status = 404;
                        response.set_content(kNotFoundPage, "text/plain; charset=utf-8");
                        return;
                      }
                      if (cut != std::string::npos) {
                        const std::string& body = it->second;
                        // The announced length is the whole body, but no bytes are written past
                        // the cut. With a 1000-byte body and a cut of 300, the first call writes
                        // 300 bytes and the next call, at offset 300, returns false, so the client
                        // gets 300 of the 1000 it was promised.
                        response.set_content_provider(
                            body.size(), "application/octet-stream",
                            [&body, cut](size_t offset, size_t, httplib::DataSink& sink) {
                              if (offset >= cut) return false;  // drops the connection
                              sink.write(body.data() + offset, std::min(cut, body.size()) - offset);
                              return true;
                            });
                        return;
                      }
                      response.set_content(it->second, "application/octet-stream");
                    });
  if (!state->server.bind_to_port("127.0.0.1", port)) {
    throw std::runtime_error("cannot bind port " + std::to_string(port));
  }
  state->thread = std::thread([state] { state->server.listen_after_bind(); });
}

FakeBoxServer::~FakeBoxServer() {
  state_->server.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

void FakeBoxServer::CutOffAfter(const std::string& name, size_t bytes) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // A later call for the same name replaces the earlier cut.
  state_->cut_after[name] = bytes;
}

int FakeBoxServer::RequestsFor(const std::string& name) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->requests.find(name);
  // A name never requested counts 0.
  return it == state_->requests.end() ? 0 : it->second;
}

int FakeBoxServer::TotalRequests() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->total;
}

}  // namespace testing_support
