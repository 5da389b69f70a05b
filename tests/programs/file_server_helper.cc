// The local file server in a process of its own, for the tests that change
// what the process may hold. Run as
//   file_server_helper DESCRIPTORS LINGER_MS
// it lowers its descriptor limit (soft and hard) to DESCRIPTORS, serves a
// small box on a free loopback port with the given linger after closing
// answers, prints the port on a line of its own and serves until killed.
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "platform/http_server.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: file_server_helper DESCRIPTORS LINGER_MS\n";
    return 2;
  }
  rlimit limit;
  limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(std::atol(argv[1]));
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    std::cerr << "setrlimit failed\n";
    return 2;
  }
  platform::BoxTime when{std::chrono::seconds(1704805523)};
  platform::ResourceBox box("test", when, {{"", when, {{"readme.txt", false}}}},
                            {{"readme.txt", "read me\n", when}});
  platform::HttpServerOptions options;
  options.linger = std::chrono::milliseconds(std::atol(argv[2]));
  platform::HttpFileServer server(box, options);
  if (platform::Error err = server.Listen(0); !err.ok()) {
    std::cerr << err.message() << "\n";
    return 1;
  }
  std::cout << server.port() << std::endl;
  platform::Error err = server.Serve();
  std::cerr << err.message() << "\n";
  return 1;
}
