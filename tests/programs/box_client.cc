// The box client's steps that end the process or leave a program running
// after it, run in the current folder with the log at debug level in
// logs/updater.log:
//   box_client extract NAME DESTINATION   (ExtractArtifacts)
//   box_client execute LAUNCHER           (ExecuteZEL)
#include <iostream>
#include <string>

#include "tests/log_lines.h"
#include "updater/utilities/box_server.h"

int main(int argc, char** argv) {
  const std::string step = argc >= 2 ? argv[1] : "";
  testing_support::LogToFile("logs/updater.log");
  if (step == "extract" && argc == 4) {
    updater::utilities::ExtractArtifacts(argv[2], argv[3]);
  } else if (step == "execute" && argc == 3) {
    updater::utilities::ExecuteZEL(argv[2]);
  } else {
    std::cerr << "usage: box_client extract NAME DESTINATION | box_client execute LAUNCHER\n";
    return 2;
  }
  return 0;
}
