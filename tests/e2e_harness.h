// The end-to-end harness: runs the real zel-server in a temporary
// installation folder and talks to it over loopback.
//
// Each test process already has a network namespace of its own (netns-run),
// so the fixed ports 8888 and 4337 are free in every test. A scenario makes an
// Installation, starts the program in it with StartProgram(), waits for the
// ports it needs, talks to it (FetchLocal() or its own httplib client), reads
// the log, and stops it; whatever is still running when the objects go away
// is killed. Fake peers (update server, gateway, status service) are
// FakeServer objects on loopback ports of the test's choice.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_support.h"

namespace testing_support {

// A temporary installation folder holding a copy of the built zel-server.
class Installation {
 public:
  Installation();

  const std::string& path() const { return dir_.path(); }
  std::string Path(const std::string& relative) const { return path() + "/" + relative; }
  std::string program() const { return Path("zel-server"); }

  // The whole log file "logs/updater.log"; "" when there is none yet.
  std::string ReadLog() const;

 private:
  ScopedTempDir dir_;
};

// A program running in the background. Its standard input and output are a
// pseudo-terminal (the console screen needs a terminal), whose output is kept;
// its error stream is kept apart. The program is killed, with everything it
// started in its process group, when the object goes away.
class BackgroundProgram {
 public:
  explicit BackgroundProgram(const RunOptions& options);
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  // True once the program has ended, waiting at most `timeout`.
  bool WaitForExit(std::chrono::milliseconds timeout);

  // Ends the program (SIGTERM, then SIGKILL after a grace period) and waits.
  void Stop();

  bool running();
  int exit_status() const { return exit_status_; }  // -1 while running or when signalled
  int pid() const { return pid_; }
  // Types `bytes` on the program's terminal.
  void SendInput(const std::string& bytes);
  std::string terminal_output();
  std::string error_output() const;

 private:
  void Reap(int status);

  int pid_ = -1;
  int master_ = -1;
  int exit_status_ = -1;
  bool reaped_ = false;
  std::string error_path_;
  std::atomic<bool> stop_reading_{false};
  std::thread reader_;
  std::mutex mutex_;
  std::string terminal_;
};

// True once `text` stands in the installation's log, waiting at most `timeout`.
bool WaitForLogText(const Installation& installation, const std::string& text,
                    std::chrono::milliseconds timeout);

// Starts the installation's zel-server with `args`, in the installation
// folder, with TERM set for the console.
std::unique_ptr<BackgroundProgram> StartProgram(const Installation& installation,
                                                const std::vector<std::string>& args = {},
                                                std::map<std::string, std::string> env = {});

// True once `host`:`port` accepts a TCP connection, trying for at most `timeout`.
bool WaitForPort(int port, std::chrono::milliseconds timeout, const std::string& host = "127.0.0.1");

// An HTTP server on a loopback port, answering on a thread of its own while the
// object lives. Register routes on server() before Start().
class FakeServer {
 public:
  FakeServer() = default;
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  httplib::Server& server() { return server_; }
  // Binds `host`:`port` and starts serving; false when the port cannot be bound.
  bool Start(int port, const std::string& host = "127.0.0.1");

 private:
  httplib::Server server_;
  std::thread thread_;
};

// The message of a fatal line "YYYY/MM/DD hh:mm:ss message\n" when `text` is
// exactly one such line; "" otherwise.
std::string FatalLineMessage(const std::string& text);

// The log lines (without their line ends) of level `level` ("ERROR", "DEBUG")
// whose message, after the "file.cc:NN" position, is `[values]`.
std::vector<std::string> LogLinesWith(const std::string& log, const std::string& level,
                                      const std::string& values);

// A GET of `path` from the local file server on port 8888 of `host`.
httplib::Result FetchLocal(const std::string& path, const std::string& host = "localhost",
                           const httplib::Headers& headers = {});

}  // namespace testing_support
