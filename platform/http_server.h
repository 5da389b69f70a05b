// HTTP file server over a resource box: the transport. It owns the
// listener, the connections and every wait a client controls; what a
// request is answered lives in http_answers.h, how its bytes are read in
// http_codec.h.
//
// One route, "/", matches every path and serves the box the way a static
// file server serves a folder (files with ranges, HEAD and the time
// conditions, folder listings, redirects; http_answers.h has the rules).
// Every method gets the answer of its path. Connections are kept alive,
// requests sent in one go (pipelined) are answered in order.
//
// Listen() opens the listener on a port of every address of the machine
// (IPv6 and IPv4 on one socket where the machine has IPv6, IPv4 otherwise);
// once it returns without error, connections are accepted (they wait in the
// backlog until Serve() runs). Serve() answers on a fixed set of threads (one
// per core, at most 8), each waiting on its connections with epoll, until
// Stop() or a failure; when it returns, those threads have ended and every
// connection is closed.
//
// What clients can hold is bounded whatever they do (the defaults of
// HttpServerOptions):
//   - time: the whole request head within 60 s of the connection (or, on a
//     kept-alive connection, of the request's first byte); a kept-alive
//     connection idle at most 75 s between requests; a body byte at least
//     every 60 s; an answer the client stops taking for 60 s ends the
//     connection. After an answer that ends the connection, what the client
//     still sends is read and dropped for up to 2 s (4 MB), so that the
//     answer reaches it instead of a reset; a connection whose client has
//     sent its end is closed as soon as its answers are written.
//   - connections: at most 4,096 at once, and at most half of them from one
//     address. A newcomer beyond either bound first makes room by closing
//     the connection idle longest that has no request in progress (of its
//     own address when that address is full; one just accepted gets 100 ms
//     to send its request first); when there is none, it is told
//     503 (its request read before the close, so it gets the answer, not a
//     reset). At most 64 such refusals linger at once; beyond that, and when
//     the process runs out of descriptors with nothing to close, accepting
//     pauses until a descriptor is free (newcomers wait in the backlog; a
//     descriptor kept spare refuses one of them with 503 meanwhile).
//   - memory: a request head of 64 KB (431 beyond; heads over 8 KB share a
//     pool of 64 MB); request bodies are read past and dropped, up to 1 MB
//     with a chunked body's trailer (413 beyond). Ranges that overlap or
//     touch are merged; more than 64 parts and the whole file is sent.
//
// The box must outlive the server: bodies are sent straight from the box's
// bytes, never copied in between.
#pragma once

#include <chrono>
#include <memory>

#include "platform/error.h"
#include "platform/resource_box.h"

namespace platform {

// The bounds above; tests set short times and small counts.
struct HttpServerOptions {
  std::chrono::milliseconds head_timeout{60000};
  std::chrono::milliseconds keepalive_timeout{75000};
  std::chrono::milliseconds body_timeout{60000};
  std::chrono::milliseconds send_timeout{60000};
  // How long what a client sends after a closing answer is still read.
  std::chrono::milliseconds linger{2000};
  int connection_cap = 4096;
  // Connections one address may hold; 0: half the cap.
  int peer_share = 0;
};

class HttpFileServer {
 public:
  explicit HttpFileServer(const ResourceBox& box, HttpServerOptions options = {});
  ~HttpFileServer();
  HttpFileServer(const HttpFileServer&) = delete;
  HttpFileServer& operator=(const HttpFileServer&) = delete;

  // Port 0 picks a free port; port() then tells which. For the whole
  // process, and for good: the soft limit of open descriptors
  // (RLIMIT_NOFILE) is raised to the connection cap plus 256 where it is
  // lower and the hard limit allows.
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
