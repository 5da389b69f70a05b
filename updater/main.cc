// zel-server: the updater, local file server and launcher of the learning-centre
// application. Run it from the centre's installation folder.
#include <string>
#include <vector>

#include "updater/local_server.h"
#include "updater/resource_box.h"
#include "updater/tarn_updater.h"

int main(int argc, char** argv) {
  updater::registerExecutablesBox();
  std::vector<std::string> words(argv + 1, argv + argc);
  int status = updater::Main(words);
  // The exit handlers must not run while the file server still answers.
  updater::StopServer();
  return status;
}
