/*
 * The event loop's state (queue, tick flag, handler map) sits under one mutex; Post() and Stop()
 * append an entry and wake Run(), which takes one entry at a time.
 */
#include "platform/event_loop.h"

#include <utility>

namespace platform {

void EventLoop::Handle(EventKind kind, Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_[kind] = std::move(handler);
}

void EventLoop::Post(Event event) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (event.kind == EventKind::kTimer) {
    if (tick_waiting_) return;
    tick_waiting_ = true;
  }
  queue_.push_back({false, event});
  posted_.notify_one();
}

void EventLoop::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.push_back({true, Event{EventKind::kCtrlC}});
  posted_.notify_one();
}

void EventLoop::Run() {
  for (;;) {
    Handler handler;
    Event event{EventKind::kCtrlC};
    {
      std::unique_lock<std::mutex> lock(mutex_);
      posted_.wait(lock, [this] { return !queue_.empty(); });
      Entry entry = queue_.front();
      queue_.pop_front();
      if (entry.stop) return;
      event = entry.event;
      // Cleared when the tick is taken, not when it is handled, so a tick posted while a tick
      // handler runs is queued.
      if (event.kind == EventKind::kTimer) tick_waiting_ = false;
      auto found = handlers_.find(event.kind);
      if (found == handlers_.end()) continue;
      handler = found->second;
    }
    // Called outside the lock on a copy, so a handler may call Post(), Stop() or Handle() without
    // blocking itself.
    handler(event);
  }
}

}  // namespace platform
