#include "updater/local_server.h"

#include <string>
#include <thread>

#include "platform/http_server.h"
#include "plinthkit/logginghelper/logging_helper.h"
#include "updater/resource_box.h"
#include "updater/resourcebox/box_registry.h"

namespace updater {

using plinthkit::logginghelper::ExitWithFatalLine;
using plinthkit::logginghelper::LogDebug;
using plinthkit::logginghelper::LogError;

namespace {

[[noreturn]] void FailToServe(const plinthkit::Error& err) {
  LogError("Unable to Start Local Updater Server: " + err.message());
  ExitWithFatalLine("Unable to Start Local Updater Server: " + err.message());
}

// Neither is ever destroyed: an exit on another path than StopServer() must
// not meet a joinable thread in a destructor.
platform::HttpFileServer* server = nullptr;
std::thread* serving = nullptr;

}  // namespace

void StartServer() {
  LogDebug("Starting ZEL Server");
  auto [box, err] = resourcebox::FindBox(kExecutablesBox);
  if (!err.ok()) {
    LogError("Unable to load executable box: " + err.message());
    // The fatal form ends the line itself.
    ExitWithFatalLine("Unable to load executable box: " + err.message());
  }
  server = new platform::HttpFileServer(*box);
  plinthkit::Error listen_err = server->Listen(kLocalServerPort);
  if (!listen_err.ok()) FailToServe(listen_err);
  serving = new std::thread([] {
    plinthkit::Error serve_err = server->Serve();
    // No error: StopServer() ended serving on the way out.
    if (!serve_err.ok()) FailToServe(serve_err);
  });
}

void StopServer() {
  if (server == nullptr) return;
  server->Stop();
  if (serving != nullptr && serving->joinable()) serving->join();
}

}  // namespace updater
