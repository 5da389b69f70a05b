// An nginx of the benchmarks' own: the reference web server, serving a folder
// from disk on a free loopback port with sendfile on, so that the server is
// never what limits a comparison.
//
//   bench::NginxServer nginx("/tmp/x/served");
//   if (!nginx.ok()) { std::printf("%s\n", nginx.error().c_str()); return 0; }
//   std::string url = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/file";
//
// It runs from a temporary prefix (configuration, pid, error log and temp
// folders) in the foreground of a child process and is stopped, with its
// prefix removed, when the object goes away. Header only, for bench/ alone.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace bench {

class NginxServer {
 public:
  // Serves `root` (its files must be readable by every user: nginx's workers
  // run as nobody when started by root). `workers` worker processes; 0: one
  // per core. Kept-alive connections are never closed by nginx during a run.
  explicit NginxServer(const std::string& root, int workers = 1) {
    char pattern[] = "/tmp/zel-bench-nginx-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      error_ = "nginx: no temporary prefix";
      return;
    }
    prefix_ = pattern;
    chmod(prefix_.c_str(), 0755);
    port_ = FreePort();
    if (port_ <= 0) {
      error_ = "nginx: no free port";
      return;
    }
    std::string conf = prefix_ + "/nginx.conf";
    {
      std::ofstream out(conf);
      out << "worker_processes " << (workers > 0 ? std::to_string(workers) : "auto") << ";\n"
          << "pid " << prefix_ << "/nginx.pid;\n"
          << "error_log " << prefix_ << "/error.log;\n"
          << "events { worker_connections 4096; }\n"
          << "http {\n"
          << "  access_log off;\n"
          << "  sendfile on;\n"
          << "  tcp_nopush on;\n"
          << "  tcp_nodelay on;\n"
          << "  keepalive_requests 100000000;\n"
          << "  keepalive_timeout 3600s;\n"
          << "  default_type application/octet-stream;\n"
          << "  client_body_temp_path " << prefix_ << "/body;\n"
          << "  proxy_temp_path " << prefix_ << "/proxy;\n"
          << "  fastcgi_temp_path " << prefix_ << "/fastcgi;\n"
          << "  uwsgi_temp_path " << prefix_ << "/uwsgi;\n"
          << "  scgi_temp_path " << prefix_ << "/scgi;\n"
          << "  server {\n"
          << "    listen 127.0.0.1:" << port_ << ";\n"
          << "    root " << root << ";\n"
          << "  }\n"
          << "}\n";
    }
    pid_ = fork();
    if (pid_ == 0) {
      execlp("nginx", "nginx", "-q", "-p", prefix_.c_str(), "-c", conf.c_str(), "-g", "daemon off;",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid_ < 0 || !WaitUntilListening()) {
      error_ = "nginx did not start (is nginx-light installed?)";
      Stop();
    }
  }

  ~NginxServer() {
    Stop();
    std::error_code ignored;
    if (!prefix_.empty()) std::filesystem::remove_all(prefix_, ignored);
  }

  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // The master process; its workers are its children.
  pid_t pid() const { return pid_; }

 private:
  static int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
  }

  bool WaitUntilListening() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<uint16_t>(port_));
      bool up = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      close(fd);
      if (up) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);  // fast shutdown: the master stops its workers
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string prefix_;
  std::string error_;
  int port_ = -1;
  pid_t pid_ = -1;
};

}  // namespace bench
