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

}  // namespace

void StartServer() {
  LogDebug("Starting ZEL Server");
  auto [box, err] = resourcebox::FindBox(kExecutablesBox);
  if (!err.ok()) {
    LogError("Unable to load executable box: " + err.message());
    // The fatal form ends the line itself.
    ExitWithFatalLine("Unable to load executable box: " + err.message());
  }
  // Lives until the process ends: its thread never stops serving.
  static platform::HttpFileServer* server = new platform::HttpFileServer(*box);
  plinthkit::Error listen_err = server->Listen(kLocalServerPort);
  if (!listen_err.ok()) FailToServe(listen_err);
  std::thread([] { FailToServe(server->Serve()); }).detach();
}

}  // namespace updater
