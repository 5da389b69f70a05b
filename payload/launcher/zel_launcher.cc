// The sample launcher: a small stand-in for the application's launcher that
// the default build carries in its resource box as "ZELLauncher.exe".
//
//   zel_launcher launcher [safemode] [WORD]
//
// Run from the installation folder, it serves the centre's pages on port 4337
// of every address until it is stopped:
//   /o/checkstatus                  status of the launcher (JSON)
//   /ZEL/centerinfo/getcenterinfo   what the launcher knows of the centre (JSON)
//   /lf, /zel                       the login pages of the unpacked web clients in
//                                   ./metabase/ro/web/ZEL/lfClient and .../learnerClient
#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kPort = 4337;
constexpr char kWebFolder[] = "./metabase/ro/web/ZEL/";

struct Options {
  bool safe_mode = false;
  std::string word;
};

bool ParseArguments(const std::vector<std::string>& args, Options& options) {
  if (args.empty() || args[0] != "launcher" || args.size() > 3) return false;
  size_t next = 1;
  if (next < args.size() && args[next] == "safemode") {
    options.safe_mode = true;
    ++next;
  }
  if (next < args.size()) options.word = args[next++];
  return next == args.size();
}

void ServePage(const std::string& relative, httplib::Response& res) {
  std::ifstream in(kWebFolder + relative, std::ios::binary);
  if (!in) {
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
    return;
  }
  std::ostringstream page;
  page << in.rdbuf();
  res.set_content(page.str(), "text/html; charset=utf-8");
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseArguments(std::vector<std::string>(argv + 1, argv + argc), options)) {
    std::fprintf(stderr, "usage: %s launcher [safemode] [WORD]\n", argv[0]);
    return 2;
  }
  const std::string mode = options.safe_mode ? "safemode" : "normal";

  httplib::Server server;
  server.Get("/o/checkstatus", [&](const httplib::Request&, httplib::Response& res) {
    nlohmann::json status = {{"status", "running"}, {"mode", mode}};
    res.set_content(status.dump(), "application/json");
  });
  server.Get("/ZEL/centerinfo/getcenterinfo", [&](const httplib::Request&, httplib::Response& res) {
    nlohmann::json info = {{"centerCode", options.word}, {"mode", mode}};
    res.set_content(info.dump(), "application/json");
  });
  server.Get("/lf", [](const httplib::Request&, httplib::Response& res) {
    ServePage("lfClient/index.html", res);
  });
  server.Get("/zel", [](const httplib::Request&, httplib::Response& res) {
    ServePage("learnerClient/index.html", res);
  });

  if (!server.bind_to_port("::", kPort) && !server.bind_to_port("0.0.0.0", kPort)) {
    std::fprintf(stderr, "zel_launcher: cannot listen on port %d\n", kPort);
    return 1;
  }
  return server.listen_after_bind() ? 0 : 1;
}
