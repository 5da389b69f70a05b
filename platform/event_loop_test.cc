#include "platform/event_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace platform {
namespace {

// Binds recording handlers; the Ctrl-C handler also asks the loop to stop.
struct Recorder {
  explicit Recorder(EventLoop& loop) {
    loop.Handle(EventKind::kTimer, [this](const Event&) { seen += "T"; });
    loop.Handle(EventKind::kCtrlC, [this, &loop](const Event&) {
      seen += "C";
      loop.Stop();
    });
  }
  std::string seen;
};

TEST(EventLoopTest, TicksThatCameBeforeTheLoopRanAreHandledOnce) {
  EventLoop loop;
  Recorder recorder(loop);
  for (int i = 0; i < 5; ++i) loop.Post({EventKind::kTimer});
  loop.Post({EventKind::kCtrlC});
  loop.Post({EventKind::kTimer});  // the first tick still waits: dropped
  loop.Run();
  EXPECT_EQ("TC", recorder.seen);
}

TEST(EventLoopTest, StopComesBehindTheEventsAlreadyWaiting) {
  EventLoop loop;
  Recorder recorder(loop);
  loop.Post({EventKind::kCtrlC});
  loop.Post({EventKind::kTimer});  // waits when the Ctrl-C handler asks to stop
  loop.Run();
  EXPECT_EQ("CT", recorder.seen);
  // Nothing is left over: the next run takes new events only.
  loop.Post({EventKind::kTimer});
  loop.Post({EventKind::kCtrlC});
  loop.Run();
  EXPECT_EQ("CTTC", recorder.seen);
}

TEST(EventLoopTest, EventsWithoutAHandlerAreDropped) {
  EventLoop loop;
  std::string seen;
  loop.Post({EventKind::kCtrlC});
  loop.Handle(EventKind::kTimer, [&](const Event&) {
    seen += "T";
    loop.Stop();
  });
  loop.Post({EventKind::kTimer});
  loop.Run();
  EXPECT_EQ("T", seen);
}

TEST(EventLoopTest, HandlersRunOnTheLoopsThreadForEventsPostedElsewhere) {
  EventLoop loop;
  std::thread::id handled_on;
  int ticks = 0;
  loop.Handle(EventKind::kTimer, [&](const Event&) {
    handled_on = std::this_thread::get_id();
    ++ticks;
  });
  loop.Handle(EventKind::kCtrlC, [&](const Event&) { loop.Stop(); });
  std::thread poster([&] {
    // Each tick waits until the loop has taken the one before.
    for (int i = 0; i < 3; ++i) {
      loop.Post({EventKind::kTimer});
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    loop.Post({EventKind::kCtrlC});
  });
  loop.Run();
  poster.join();
  EXPECT_EQ(std::this_thread::get_id(), handled_on);
  EXPECT_EQ(3, ticks);
}

}  // namespace
}  // namespace platform
