// The release download (fetchBin) in a process of its own, for the cases that
// end the process or need another user:
//   release_fetch LOG BIN_URL COMMAND VERSION EXECUTABLE_FOLDER [FAULT...]
// logs at debug level into LOG, with the short time-outs of the release
// download tests. A FAULT is
//   --sync-fails PATH          flushing PATH to the disk fails with EIO
//   --file-size-past-log N     no file may grow past the log's size now + N
// Ends with status 0 after the download, or as its fatal line says.
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_faults.h"
#include "tests/file_system_limits.h"
#include "tests/log_lines.h"
#include "tests/test_support.h"
#include "updater/selfupdate/release_download.h"

int main(int argc, char** argv) {
  using namespace updater::selfupdate;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 5) {
    std::cerr << "usage: release_fetch LOG BIN_URL COMMAND VERSION EXECUTABLE_FOLDER [FAULT...]\n";
    return 2;
  }
  testing_support::LogToFile(args[0]);
  Updater u;
  u.BinURL = args[1];
  u.CmdName = args[2];
  u.Info.Version = args[3];
  ReleaseSteps steps;
  steps.executable_folder = args[4];
  steps.download.limits.connect_timeout = std::chrono::seconds(5);
  steps.download.limits.low_speed_time = std::chrono::seconds(2);
  steps.download.sleep = [](std::chrono::milliseconds) {};
  steps.manifest_limits.connect = std::chrono::seconds(5);
  steps.manifest_limits.stall = std::chrono::seconds(1);

  std::unique_ptr<testing_support::InjectedFault> fault;
  for (size_t i = 5; i + 1 < args.size(); i += 2) {
    if (args[i] == "--sync-fails") {
      fault = std::make_unique<testing_support::InjectedFault>(platform::FileOperation::kSync,
                                                               args[i + 1], EIO);
    } else if (args[i] == "--file-size-past-log") {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit;
      limit.rlim_cur = limit.rlim_max =
          testing_support::ReadFileOrEmpty(args[0]).size() + std::stoul(args[i + 1]);
      setrlimit(RLIMIT_FSIZE, &limit);
    } else {
      std::cerr << "unknown fault " << args[i] << "\n";
      return 2;
    }
  }
  fetchBin(u, steps);
  return 0;
}
