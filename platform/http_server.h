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
// Every method gets the answer of its path (HEAD without the body); byte
// ranges and the time conditions apply to GET and HEAD. Connections are kept
// alive, requests sent in one go (pipelined) are answered in order.
//
// Listen() opens the listener on a port of every address of the machine
// (IPv6 and IPv4 on one socket where the machine has IPv6, IPv4 otherwise);
// once it returns without error, connections are accepted (they wait in the
// backlog until Serve() runs). Serve() answers on a fixed set of threads (one
// per core, at most 8), each waiting on its connections with epoll, until
// Stop() or a failure; when it returns, those threads have ended and every
// connection is closed.
//
// What clients can hold is bounded whatever they do: at most 4,096
// connections (more are answered 503 and closed); a request head of 64 KB
// (431 beyond; heads over 8 KB share a pool of 64 MB); request bodies are
// read past and dropped, up to 1 MB (413 beyond); a connection on which
// nothing moves for an hour is closed. Ranges that overlap or touch are
// merged; more than 64 parts and the whole file is sent instead.
//
// The box must outlive the server: bodies are sent straight from the box's
// bytes, never copied in between.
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
