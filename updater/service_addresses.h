// Service addresses: where the system finds its peers during a run.
//
// checkEnvironment() runs once at start, on the main thread, before any other
// thread of the program exists. It finds the centre folder, asks the gateway
// whether the centre has addresses of its own and sets the working settings
// below, from the gateway's answer or from the build values; it also composes
// the welcome line of the console. After it has returned the settings never
// change and are read from any thread without locks. Nothing reads them
// before it.
#pragma once

#include <chrono>
#include <string>

namespace updater {

// Working settings.
extern std::string UpdateGatewayURL;    // the gateway; always the build value
extern std::string CenterCodePrefix;    // start of the centre folder's name; always the build value
extern std::string UpdaterApiURL;       // base of the update info manifests
extern std::string UpdaterBinURL;       // base of the releases
extern std::string UpdaterDiffURL;      // base of binary patches; only logged
extern std::string UpdateStatusURL;     // the status upload
extern std::string SbUpdateURL;         // the standard secure-browser channel
extern std::string ZelLiveSbUpdateURL;  // the ZEL Live secure-browser channel; may be empty

// The title of the console's info list, "WELCOME TO TARN ZEL FOR NORB".
extern std::string welcomeLine;

// The values fixed when the program was built.
struct BuildValues {
  std::string appEnv;                 // environment word, "norbprod"
  std::string clientName;             // client word, "NORB"
  std::string buildCenterCodePrefix;  // "cc_"
  std::string buildApiURL;
  std::string buildBinURL;
  std::string buildDiffURL;
  std::string buildStatusURL;
  std::string buildSbUpdateURL;
  std::string buildZelLiveSbUpdateURL;
  std::string buildGatewayURL;
};

// The build values compiled into this program.
const BuildValues& ThisBuild();

// The gateway exchange may hold start-up this long, connecting, following
// redirects and reading the answer included.
inline constexpr std::chrono::milliseconds kGatewayTimeLimit = std::chrono::seconds(120);

// What checkEnvironment works from. The program uses the defaults; tests
// point it at a temporary installation and a fake gateway.
struct EnvironmentOptions {
  BuildValues build = ThisBuild();
  std::string base_folder;  // folder holding "metabase"; "": the executable's folder
  std::chrono::milliseconds gateway_time_limit = kGatewayTimeLimit;
};

// Sets every working setting and welcomeLine. Never fails: every failure is
// logged and falls back to the build values.
void checkEnvironment(const EnvironmentOptions& options = {});

// Asks the gateway at UpdateGatewayURL for the addresses of the centre `code`
// (not empty) and sets the six working addresses from its answer when it asks
// for them; otherwise, and after every failure, from the build values.
void setCenterSpecificUpdaterURLs(const std::string& code, const EnvironmentOptions& options = {});

// Sets the six working addresses from the build values. UpdateGatewayURL and
// CenterCodePrefix are not touched.
void setDefaultUpdaterURLs(const BuildValues& build = ThisBuild());

// The welcome line for an environment word and a client word: " [s]" is added
// when the environment word contains "staging", and " FOR " and the client
// word unless the client is exactly "TARN".
std::string ComposeWelcomeLine(const std::string& app_env, const std::string& client_name);

}  // namespace updater
