#include "updater/tarn_updater.h"

#include <chrono>
#include <iostream>
#include <thread>

#include "build_values.h"
#include "platform/os.h"
#include "platform/terminal.h"
#include "platform/unicode.h"
#include "plinthkit/logginghelper/logging_helper.h"
#include "updater/console/screen.h"
#include "updater/local_server.h"
#include "updater/selfupdate/update_cycle.h"
#include "updater/selfupdate/updater.h"
#include "updater/service_addresses.h"
#include "updater/utilities/file_services.h"

namespace updater {

using plinthkit::logginghelper::LogDebug;
using plinthkit::logginghelper::LogError;

bool NormalMode = true;
std::string OptionalArgument;

namespace {

constexpr char kSafeMode[] = "safemode";
constexpr auto kPauseBeforeLoop = std::chrono::seconds(5);

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& words) {
  CommandLine line;
  if (words.size() == 1 && words[0] == kSafeMode) {
    line.normal_mode = false;
  } else if (words.size() == 2 && words[0] == kSafeMode && !words[1].empty()) {
    line.normal_mode = false;
    line.optional_argument = platform::ToUpperUnicode(words[1]);
  } else if (words.size() == 1 && !words[0].empty()) {
    line.optional_argument = platform::ToUpperUnicode(words[0]);
  }
  return line;
}

int Main(const std::vector<std::string>& words) {
  platform::InstallConsoleControlHandlers();

  // 1. Command line and logging.
  CommandLine command_line = ParseCommandLine(words);
  NormalMode = command_line.normal_mode;
  OptionalArgument = command_line.optional_argument;
  plinthkit::logginghelper::Init("logs/updater.log", true, 100, 100, 100, !NormalMode);

  // 2. Service addresses and the welcome line (may wait up to 120 s for the gateway).
  checkEnvironment();

  // 3. The self-update record.
  selfupdate::Updater record;
  record.CurrentVersion = build::kBuildVersion;
  record.ApiURL = UpdaterApiURL;
  record.BinURL = UpdaterBinURL;
  record.DiffURL = UpdaterDiffURL;
  record.CmdName = "TARNUpdate";
  record.Dir = "updates/";
  record.ForceCheck = true;

  // 4. The local file server, serving on a thread of its own; its listener is
  // open when this returns, before anything asks it for a file.
  StartServer();

  // 5. Where the program runs from.
  LogDebug("Executable Path: ", platform::ExecutableFolder());

  // 6. Folder preparation: the first failure ends the run before the console opens.
  for (const char* folder : {"./metabase/ro/downloads", "./metabase/ro/framework", "./backups"}) {
    auto [ok, err] = utilities::ChangeFilePermissions(folder);
    if (!err.ok()) {
      LogError(err.message());
      return 0;
    }
  }

  // 7. Host name and the two login addresses.
  auto [host, host_err] = platform::HostName();
  if (!host_err.ok()) {
    LogError("Error While Getting Hostname: ", host_err);
    host.clear();
  }
  LogDebug("hostname:", host);
  std::string lfURL = "http://" + host + ":4337/lf";
  std::string zelURL = "http://" + host + ":4337/zel";

  // 8. The console. From here on Ctrl-C is a key event, and every way out of
  // Main closes the console (the terminal's destructor).
  auto [terminal, terminal_err] = platform::Terminal::Open();
  if (!terminal_err.ok()) {
    std::cerr << terminal_err.message() << std::endl;
    return 2;
  }

  // 9. The screen: banner, info list, Ctrl-C binding, status list.
  console::Screen screen =
      console::BuildScreen(*terminal, welcomeLine, record.CurrentVersion, lfURL, zelURL);
  LogDebug("Rendering: ", record.Info.Version);
  terminal->Draw(screen.status_list);

  // 10. Start-up log lines.
  LogError("The current version : " + record.CurrentVersion);
  LogError("Client: ", build::kClientName);
  LogError("App Env: ", build::kAppEnv);
  LogDebug("UPDATER_API_URL: ", UpdaterApiURL);
  LogDebug("UPDATER_BIN_URL: ", UpdaterBinURL);
  LogDebug("UPDATER_DIFF_URL: ", UpdaterDiffURL);
  LogDebug("UPDATE_STATUS_URL: ", UpdateStatusURL);
  LogDebug("UPDATE_GATEWAY_URL: ", UpdateGatewayURL);
  LogDebug("CENTER_CODE_ABBREVIATION: ", CenterCodePrefix);

  // 11. The update cycle, to its end. Every error is logged, also "NO_UPDATES".
  const plinthkit::Error update_cycle_error = selfupdate::BackgroundRun(record);
  if (!update_cycle_error.ok()) LogError("Failed To Update: \n\t" + update_cycle_error.message());

  // 12. The version the next start will run.
  LogError("Next run, the version will be : " + record.Info.Version);

  // 13. Pause before the console's event loop.
  std::this_thread::sleep_for(kPauseBeforeLoop);

  // 14. The once-a-second refresh of the info list, told how the update cycle ended.
  console::BindRefresh(*terminal, screen.info_list, record, update_cycle_error, lfURL, zelURL);

  // 15. The event loop, until Ctrl-C stops it; the console closes on the way out.
  terminal->Loop();
  return 0;
}

}  // namespace updater
