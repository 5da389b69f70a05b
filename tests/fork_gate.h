// Forks from a test process whose fake servers answer on threads of their own.
//
// A child forked from a process with threads holds every lock as it stood at
// the fork. The sanitizer runtime's allocator takes none of its locks around
// a fork, so a child that allocates (RunInChild runs the system's code in
// one) waits for ever once a server thread was inside the allocator at that
// moment. The fake servers therefore run their connections as jobs that
// hold the gate's shared side, and a fork that the child allocates after
// holds its exclusive side.
#pragma once

#include <cstddef>

namespace httplib {
class Server;
}

namespace testing_support {

// Gives `server` a pool of `threads` connection threads that hold the fork
// gate while they work. Call before the server listens.
void GateServerForForks(httplib::Server& server, size_t threads = 0);

// Held by a fake server's own thread while it works on a connection (never
// while it waits for one): a ForkGuard waits for it.
class GatedWork {
 public:
  GatedWork();
  ~GatedWork();
  GatedWork(const GatedWork&) = delete;
  GatedWork& operator=(const GatedWork&) = delete;
};

// Holds the gate's exclusive side while it lives: no gated server thread is
// working. Waits at most two seconds for the working ones (a connection may
// be held open by its client), then lets the fork go on without the gate.
class ForkGuard {
 public:
  ForkGuard();
  ~ForkGuard();
  ForkGuard(const ForkGuard&) = delete;
  ForkGuard& operator=(const ForkGuard&) = delete;

 private:
  bool held_ = false;
};

}  // namespace testing_support
