// EventLoop: the queue of console events and the loop that hands them out.
//
// Any thread may post: the terminal's input thread posts key events, its
// timer thread posts ticks. Run() is called on the main thread; it takes the
// events one at a time, in the order they were posted, and calls the handler
// bound to the event's kind to its end before it takes the next. An event
// with no handler bound when it is taken is dropped.
//
// Ticks are not stored up: while one tick waits to be taken, further ticks
// are dropped, so a loop that starts after a long pause handles one tick at
// once and then one a second. Stop() posts a stop request behind the events
// already waiting; Run() returns when it takes it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

namespace platform {

enum class EventKind {
  kCtrlC,  // the Ctrl-C key
  kTimer,  // the once-a-second tick
};

struct Event {
  EventKind kind;
};

class EventLoop {
 public:
  using Handler = std::function<void(const Event&)>;

  EventLoop() = default;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Binds `handler` to `kind`, replacing an earlier one.
  void Handle(EventKind kind, Handler handler);

  // Adds an event; a tick is dropped while another tick waits.
  void Post(Event event);

  // Adds a stop request behind the waiting events.
  void Stop();

  // Takes events until a stop request is taken.
  void Run();

 private:
  struct Entry {
    bool stop;
    Event event;
  };

  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<Entry> queue_;
  bool tick_waiting_ = false;
  std::map<EventKind, Handler> handlers_;
};

}  // namespace platform
