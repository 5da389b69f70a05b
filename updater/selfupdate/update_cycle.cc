#include "updater/selfupdate/update_cycle.h"

#include <cctype>
#include <filesystem>
#include <thread>

#include "platform/civil_time.h"
#include "platform/file.h"
#include "platform/http_client.h"
#include "plinthkit/logginghelper/logging_helper.h"
#include "updater/model/center_info.h"
#include "updater/selfupdate/artifact_check.h"
#include "updater/selfupdate/artifact_installation.h"
#include "updater/selfupdate/next_check.h"
#include "updater/selfupdate/secure_browser.h"
#include "updater/service_addresses.h"

namespace updater::selfupdate {
namespace {

namespace fs = std::filesystem;
using plinthkit::logginghelper::LogDebug;
using plinthkit::logginghelper::LogError;

constexpr char kNextCheckName[] = "cktime";
constexpr unsigned kUpdateFolderMode = 0777;  // less the creation mask
constexpr char kCenterFolderPrefix[] = "cc_";
constexpr auto kNextCheckDelay = std::chrono::hours(24);
constexpr auto kNextCheckSpread = std::chrono::hours(24);

model::ZonedTime LocalNow() {
  auto now = std::chrono::system_clock::now();
  platform::CivilTime local = platform::LocalCivilTime(now);
  return model::ZonedTime(now, std::chrono::duration_cast<std::chrono::minutes>(
                                   std::chrono::seconds(local.offset_seconds)));
}

// The scheme of `url` in lower case, "" when it has none: letters, digits,
// "+", "-" and "." after a first letter, ended by ":".
std::string SchemeOf(const std::string& url) {
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return "";
  for (size_t i = 1; i < url.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (c == ':') {
      std::string scheme = url.substr(0, i);
      for (char& s : scheme) s = static_cast<char>(std::tolower(static_cast<unsigned char>(s)));
      return scheme;
    }
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return "";
  }
  return "";
}

struct RequestCheck {
  Error build_err;  // the address does not parse: no request at all
  Error send_err;   // a request, but none that can be sent
};

// An address of any other scheme, or of none (the empty one included), still
// makes a request; only sending it fails. Only http and https are ever sent.
RequestCheck CheckStatusRequest(const std::string& url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) {
      return {Error("parse \"" + url + "\": invalid control character in URL"), Error()};
    }
  }
  std::string scheme = SchemeOf(url);
  if (scheme == "http" || scheme == "https") return {platform::CheckURL(url), Error()};
  if (!url.empty() && url[0] == ':') {
    return {Error("parse \"" + url + "\": missing protocol scheme"), Error()};
  }
  return {Error(), Error("Post \"" + url + "\": unsupported protocol scheme \"" + scheme + "\"")};
}

}  // namespace

CycleSteps& DefaultCycleSteps() {
  static CycleSteps steps = [] {
    CycleSteps s;
    s.checkZELStatus = [] { return checkZELStatus(); };
    s.checkAndExtractArtifacts = [] { return checkAndExtractArtifacts(); };
    s.deleteOldArtifacts = [] { return deleteOldArtifacts(); };
    s.CheckSBUpdate = [] { CheckSBUpdate(); };
    s.finishInterruptedWork = [] {
      FinishInterruptedWork();
      executableReplacer().RemoveKeptAsideImage();
    };
    s.forgetCleanUp = [] { ForgetCleanUp(); };
    return s;
  }();
  return steps;
}

std::string getExecRelativeDir(const std::string& executable_folder, const std::string& path) {
  fs::path joined = executable_folder.empty() ? fs::path(path) : fs::path(executable_folder) / path;
  std::string cleaned = joined.lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  return cleaned.empty() ? "." : cleaned;
}

std::string CenterIdFromFolderName(const std::string& name) {
  std::string id = name;
  if (id.starts_with(kCenterFolderPrefix))
    id.erase(0, std::char_traits<char>::length(kCenterFolderPrefix));
  return id;
}

bool wantUpdate(const Updater& u, const CycleSteps& steps) {
  std::string path = getExecRelativeDir(steps.executable_folder, u.Dir + kNextCheckName);
  if (u.CurrentVersion == "dev") return false;
  auto now = std::chrono::system_clock::now();
  if (!u.ForceCheck && readTime(path) > CheckTime::From(now)) return false;
  auto next = now + kNextCheckDelay + randDuration(kNextCheckSpread);
  return writeTime(path, next);
}

bool uploadUpdateStatus(const Updater& u, const CycleSteps& steps) {
  CenterDirectory center = steps.centerDirectory();
  LogDebug("CenterDirectory Path: ", center.path, "-----------", center.name);
  if (!center.found) LogError("Failed To get Center Details");
  std::string id = CenterIdFromFolderName(center.name);
  LogDebug("LearningCenterId >> ", id);

  model::CenterInfo report;
  report.LearningCenterID = id.empty() ? "Default" : id;
  report.UpdateVersion = u.Info.Version;
  report.LatestUploadedDateTimeClient = LocalNow();
  std::string body = model::EncodeCenterInfo(report);

  RequestCheck check = CheckStatusRequest(UpdateStatusURL);
  if (!check.build_err.ok()) {
    LogError("Failed Upload Center Update Status: ", check.build_err);
    return false;
  }
  if (!check.send_err.ok()) {
    LogError(check.send_err);
    return true;
  }
  platform::HttpRequestOptions options;
  options.timeout = steps.status_time_limit;
  // Whatever the status service answers is not read: the exchange ends once
  // the answer's headers are in.
  options.end_after_headers = true;
  platform::HttpResponse answer =
      platform::HttpPost(UpdateStatusURL, body, "application/json", options);
  if (!answer.err.ok()) LogError(answer.err);
  return true;
}

Error BackgroundRun(Updater& u) { return BackgroundRun(u, DefaultCycleSteps()); }

Error BackgroundRun(Updater& u, const CycleSteps& steps) {
  LogDebug("BackgroundRun() Started ");
  if (steps.finishInterruptedWork) steps.finishInterruptedWork();
  // 1. The update folder, which holds the next-check file.
  if (Error err = platform::MakeFolders(getExecRelativeDir(steps.executable_folder, u.Dir),
                                        kUpdateFolderMode);
      !err.ok()) {
    return err;
  }
  // 2. Is a check due? A file that cannot be written means no.
  if (!wantUpdate(u, steps)) return Error();
  LogDebug("u.wantUpdate() true ");
  // 3. A new image must fit beside the running executable.
  const platform::ExecutableReplacer& replacer =
      steps.replacer != nullptr ? *steps.replacer : executableReplacer();
  if (Error err = replacer.Precheck(); !err.ok()) return err;
  // 4. The update step.
  Error err = steps.update(u);
  if (!err.ok()) {
    // No new executable: make sure the launcher runs as it is.
    bool running = steps.checkZELStatus && steps.checkZELStatus();
    if (running) {
      LogDebug("ZEL Server is Already Running..!!");
    } else if (steps.checkAndExtractArtifacts) {
      steps.checkAndExtractArtifacts();
    }
    if (steps.CheckSBUpdate) std::thread(steps.CheckSBUpdate).detach();
    return err;
  }
  // 5. The new executable runs from the next start: report it and clear the
  // old artifacts, which the next artifact check installs afresh.
  LogDebug("Update Successful ");
  if (!uploadUpdateStatus(u, steps)) {
    if (steps.forgetCleanUp) steps.forgetCleanUp();
  } else if (steps.deleteOldArtifacts) {
    steps.deleteOldArtifacts();
  }
  return Error();
}

}  // namespace updater::selfupdate
