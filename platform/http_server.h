// HTTP file server over a resource box.
//
// One route, "/", matches every path and serves the box the way a static
// file server serves a folder:
//   - a file: status 200, its bytes streamed straight from the box (never
//     copied), Content-Length, Last-Modified (the box's time of the file), a
//     content type from the name's extension, byte ranges, HEAD, and the
//     conditional requests If-Modified-Since and If-Unmodified-Since;
//   - a folder: with a final "/", an HTML listing of its entries sorted by
//     name in byte order, folders shown with a final "/"; without it, a
//     redirect to the path with "/";
//   - anything else (names are matched exactly, letter case counts): status
//     404, "text/plain; charset=utf-8", "404 page not found" and a line end.
// Request paths are cleaned of "." and ".." parts first; a path ending in
// "/index.html" is redirected to its folder.
//
// Listen() opens the listener on a port of every address of the machine
// (IPv6 and IPv4 on one socket where the machine has IPv6, IPv4 otherwise);
// once it returns without error, connections are accepted (they wait in the
// backlog until Serve() runs). Serve() answers each connection on a thread of
// its own until Stop() or a failure. The box must outlive the server.
#pragma once

#include <memory>

#include "platform/error.h"
#include "platform/resource_box.h"

namespace platform {

class HttpFileServer {
 public:
  explicit HttpFileServer(const ResourceBox& box);
  ~HttpFileServer();
  HttpFileServer(const HttpFileServer&) = delete;
  HttpFileServer& operator=(const HttpFileServer&) = delete;

  // Port 0 picks a free port; port() then tells which.
  Error Listen(int port);
  int port() const;

  // Blocks while serving. Returns the error that ended serving; no error
  // after Stop().
  Error Serve();

  // Ends Serve(); may be called from any thread.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
