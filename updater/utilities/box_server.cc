#include "updater/utilities/box_server.h"

#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/file.h"
#include "platform/http_client.h"
#include "platform/os.h"
#include "platform/url_escape.h"
#include "plinthkit/logginghelper/logging_helper.h"
#include "updater/tarn_updater.h"
#include "updater/utilities/file_services.h"

namespace updater::utilities {

using plinthkit::Error;
using plinthkit::logginghelper::ExitWithFatalLine;
using plinthkit::logginghelper::LogDebug;
using plinthkit::logginghelper::LogError;

namespace {
constexpr char kLocalServer[] = "http://localhost:8888/";
}  // namespace

std::string BoxFileAddress(const std::string& name) {
  // Percent-encoded, so that every name makes a valid address (a blank
  // would not); the local file server decodes it back to the box's name.
  std::string address = kLocalServer;
  platform::AppendUrlEscaped(address, name, platform::kUrlPath);
  return address;
}

void ExtractArtifacts(const std::string& name, const std::string& destination) {
  LogDebug("ExtractArtifacts() Started :  ", name, "-----", destination);
  // Written beside the destination, flushed and renamed over it only when
  // whole: a kill, a power cut or a full disk during the fetch leaves the
  // previous file or none, never a cut manifest or shipped copy that a later
  // start would trust.
  auto [staged, open_err] = platform::StagedFile::Create(destination, 0666);
  if (!open_err.ok()) ExitWithFatalLine("Error While Extracting : " + open_err.message());

  Error store_err;
  platform::HttpRequestOptions options;
  options.sink = [&](std::string_view piece) {
    store_err = staged.file().Write(piece.data(), piece.size());
    return store_err.ok();
  };
  platform::HttpResponse response = platform::HttpGet(BoxFileAddress(name), options);
  if (!response.err.ok()) {
    // The fatal exit runs no destructors: the staged file goes first.
    staged.Discard();
    // No answer at all, or an answer whose body could not be stored whole.
    if (!store_err.ok()) {
      ExitWithFatalLine("Error while opening resource box: " + store_err.message());
    }
    if (response.status == 0) {
      ExitWithFatalLine("Error while GET from local updater server: " + response.err.message());
    }
    ExitWithFatalLine("Error while opening resource box: " + response.err.message());
  }
  LogDebug("ExtractArtifacts() Ended :  ", name, "-----", destination);
  if (Error err = staged.Commit(); !err.ok()) {
    ExitWithFatalLine("Error while opening resource box: " + err.message());
  }
}

std::vector<std::string> LauncherArguments(bool normal_mode, const std::string& optional_argument) {
  std::vector<std::string> args = {"launcher"};
  if (!normal_mode) args.push_back("safemode");
  if (!optional_argument.empty()) args.push_back(optional_argument);
  return args;
}

void ExecuteZEL(const std::string& path) {
  LogDebug("ExecuteZEL() started :", path);
  std::error_code ec;
  std::filesystem::file_status status = std::filesystem::status(kRunningCopy, ec);
  if (!ec && std::filesystem::exists(status)) {
    LogDebug("temp File Exists: ");
    if (Error err = platform::RemoveFileUnlessRunning(kRunningCopy); !err.ok()) {
      LogError("Remove File Errr: " + err.message());
    }
    LogDebug("temp File removed: ");
  }
  if (Error err = CopyFile(path, kRunningCopy); !err.ok()) {
    LogError("Error While Copying--" + path + "--" + kRunningCopy);
    LogDebug("ExecuteZEL() ended ");
    return;
  }
  Execute(kRunningCopy);
  LogDebug("ExecuteZEL() ended ");
}

void Execute(const std::string& path) {
  LogDebug("Execute() started :", path);
  // Executable for its owner and group as for everyone, but never writable by
  // every user of the machine: the same 0777-less-mask rule as the prepared
  // folders, since a file that anyone may rewrite must not be run.
  platform::ChangeMode(path, 0777 & ~platform::CurrentUmask());
  Error err = platform::StartProgram(path, LauncherArguments(NormalMode, OptionalArgument));
  if (!err.ok()) LogError("Errr: " + err.message());
  LogDebug("Execute() ended :");
}

}  // namespace updater::utilities
