/*
 * Fixes the service addresses for the run. checkEnvironment always copies the gateway and the
 * centre-code prefix from the build values, then looks up the centre folder and strips the prefix
 * from its name to get a centre code. With a code and a gateway it calls
 * setCenterSpecificUpdaterURLs; otherwise it uses the build defaults. setCenterSpecificUpdaterURLs
 * posts the code to the gateway and takes the six addresses from the answer only when the answer
 * asks for that; a bad URL, a failed exchange or an undecodable body is logged and falls back to
 * the defaults. Every address is written through setAddresses. checkEnvironment composes
 * welcomeLine last.
 */
#include "updater/service_addresses.h"

#include "build_values.h"
#include "platform/http_client.h"
#include "plinthkit/logginghelper/logging_helper.h"
#include "updater/model/center_info.h"
#include "updater/model/center_specific_update_url.h"
#include "updater/selfupdate/center_directory.h"

namespace updater {

using plinthkit::logginghelper::LogError;

std::string UpdateGatewayURL;
std::string CenterCodePrefix;
std::string UpdaterApiURL;
std::string UpdaterBinURL;
std::string UpdaterDiffURL;
std::string UpdateStatusURL;
std::string SbUpdateURL;
std::string ZelLiveSbUpdateURL;
std::string welcomeLine;

namespace {

// The six working addresses are always set together, in this order.
void setAddresses(const std::string& api, const std::string& bin, const std::string& diff,
                  const std::string& status, const std::string& sb, const std::string& live) {
  UpdaterApiURL = api;
  UpdaterBinURL = bin;
  UpdaterDiffURL = diff;
  UpdateStatusURL = status;
  SbUpdateURL = sb;
  ZelLiveSbUpdateURL = live;
}

}  // namespace

const BuildValues& ThisBuild() {
  // A function-local static, built once on first call and returned by reference afterwards.
  static const BuildValues values{
      .appEnv = build::kAppEnv,
      .clientName = build::kClientName,
      .buildCenterCodePrefix = build::kCenterCodePrefix,
      .buildApiURL = build::kApiURL,
      .buildBinURL = build::kBinURL,
      .buildDiffURL = build::kDiffURL,
      .buildStatusURL = build::kStatusURL,
      .buildSbUpdateURL = build::kSbUpdateURL,
      .buildZelLiveSbUpdateURL = build::kZelLiveSbUpdateURL,
      .buildGatewayURL = build::kGatewayURL,
  };
  return values;
}

void checkEnvironment(const EnvironmentOptions& options) {
  UpdateGatewayURL = options.build.buildGatewayURL;
  CenterCodePrefix = options.build.buildCenterCodePrefix;

  selfupdate::CenterDirectory center =
      options.base_folder.empty()
          ? selfupdate::GetCenterDirectoryPath()
          : selfupdate::GetCenterDirectoryPath(options.base_folder, CenterCodePrefix);
  // The run goes on after this error; a missing centre leaves no code, so the defaults are used
  // below.
  if (!center.found) LogError("Failed To get Center Details");

  std::string code = center.name;
  // Example with prefix "cc_": "cc_100" becomes "100", and "cc_" becomes "", which leads to the
  // defaults without a request.
  if (code.starts_with(CenterCodePrefix)) code.erase(0, CenterCodePrefix.size());

  if (!code.empty() && !UpdateGatewayURL.empty()) {
    setCenterSpecificUpdaterURLs(code, options);
  } else {
    setDefaultUpdaterURLs(options.build);
  }

  welcomeLine = ComposeWelcomeLine(options.build.appEnv, options.build.clientName);
}

void setCenterSpecificUpdaterURLs(const std::string& code, const EnvironmentOptions& options) {
  model::CenterInfo info;
  info.LearningCenterID = code;
  info.UpdateVersion = "NA";  // the zero time stays as the report time
  std::string body = model::EncodeCenterInfo(info);

  // A URL that does not parse is reported with this prefix and no request is sent.
  if (platform::Error err = platform::CheckURL(UpdateGatewayURL); !err.ok()) {
    LogError("Failed Get Center Specific Status: ", err);
    setDefaultUpdaterURLs(options.build);
    return;
  }
  platform::HttpRequestOptions request;
  request.timeout = options.gateway_time_limit;
  // The overall limit holds the exchange more tightly than the rate floor
  // would (a silent gateway is given its whole limit).
  request.rate_floor = {};
  // Caps how much of the answer is read.
  request.body_limit = platform::kLargestJsonAnswer;
  request.body_end = platform::HttpBodyEnd::kOneJsonValue;
  // The answer's status is not looked at: only its body says what to do.
  platform::HttpResponse response =
      platform::HttpPost(UpdateGatewayURL, body, "application/json", request);
  if (!response.err.ok()) {
    LogError(response.err);
    setDefaultUpdaterURLs(options.build);
    return;
  }
  // Wrong types, trailing text or a non-JSON body all end up here, and only this fixed line is
  // logged.
  auto [answer, err] = model::DecodeCenterSpecificUpdateURL(response.body);
  if (!err.ok()) {
    LogError("Error occured unmarshaling");
    setDefaultUpdaterURLs(options.build);
    return;
  }
  // A false or absent flag means the centre has no addresses of its own.
  if (!answer.IsSpecificURLRequired) {
    setDefaultUpdaterURLs(options.build);
    return;
  }
  // Taken as they stand: no address is checked for its form or a final "/".
  setAddresses(answer.UPDATER_API_URL, answer.UPDATER_BIN_URL, answer.UPDATER_DIFF_URL,
               answer.UPDATE_STATUS_URL, answer.SB_UPDATE_URL, answer.ZEL_LIVE_SB_UPDATE_URL);
}

void setDefaultUpdaterURLs(const BuildValues& build) {
  setAddresses(build.buildApiURL, build.buildBinURL, build.buildDiffURL, build.buildStatusURL,
               build.buildSbUpdateURL, build.buildZelLiveSbUpdateURL);
}

std::string ComposeWelcomeLine(const std::string& app_env, const std::string& client_name) {
  std::string line = "WELCOME TO TARN ZEL";
  // Case-sensitive: "tarn" or "TARN " still gets " FOR " and the client word.
  if (client_name != "TARN") line += " FOR " + client_name;
  // Example: "norbstaging" with "NORB" gives "WELCOME TO TARN ZEL FOR NORB [s]"; "norbStaging"
  // gets no tag, because the match is case-sensitive.
  if (app_env.find("staging") != std::string::npos) line += " [s]";
  return line;
}

}  // namespace updater
