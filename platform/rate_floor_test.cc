/*
 * Tests RateFloorWatch by feeding it a transfer's running byte count once a second with chosen
 * timestamps, and checks the second in which the floor ends it, the refusal message, and that a
 * zero rate or window sets no floor.
 */
#include "platform/rate_floor.h"

#include <gtest/gtest.h>

#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;

// A transfer seen once a second: the bytes moved in each second, and the
// second in which the floor (100 bytes a second over 10 s) ends it (0: never).
TEST(RateFloorTest, EachWindowMustCarryTheFloorsBytesHoweverTheyAreSpread) {
  const struct {
    const char* name;
    std::vector<uint64_t> per_second;
    int ends_at;
  } cases[] = {
      {"silent", std::vector<uint64_t>(30, 0), 10},
      {"a trickle of 2 bytes a second", std::vector<uint64_t>(30, 2), 10},
      {"just below the floor", std::vector<uint64_t>(30, 99), 10},
      {"at the floor", std::vector<uint64_t>(30, 100), 0},
      {"one burst a window, then silence",
       {1000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1000, 0, 0, 0, 0},
       0},
      {"bursts that keep a lower average",
       {1000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 990, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       20},
      {"fast, then a trickle",
       {5000, 5000, 5000, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
       20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An offset from the clock's epoch gives a fixed start that the test controls, without waiting
    // on the real clock.
    const auto start = RateFloorWatch::Clock::time_point{} + 1000s;
    RateFloorWatch watch(RateFloor{100, 10s}, start);
    uint64_t moved = 0;
    int ended = 0;
    for (size_t second = 0; second < c.per_second.size() && ended == 0; ++second) {
      moved += c.per_second[second];
      // The look comes at the end of each second, so the first window closes at second 10.
      if (!watch.Keeps(moved, start + std::chrono::seconds(second + 1))) {
        // The loop stops at the first false, so `ended` records the first failing second.
        ended = static_cast<int>(second + 1);
      }
    }
    EXPECT_EQ(c.ends_at, ended);
    if (ended != 0) {
      // The 10 000 ms window prints as "10 s" since it is a whole number of seconds.
      EXPECT_EQ("the transfer is slower than 100 bytes a second over 10 s", watch.Refusal());
    }
  }
}

TEST(RateFloorTest, NoFloorWithoutARateOrAWindow) {
  const auto start = RateFloorWatch::Clock::now();
  RateFloorWatch no_rate(RateFloor{0, 10s}, start);
  RateFloorWatch no_window(RateFloor{100, 0s}, start);
  // Zero bytes after an hour would fail any real floor, so true here shows no floor applies.
  EXPECT_TRUE(no_rate.Keeps(0, start + 1h));
  EXPECT_TRUE(no_window.Keeps(0, start + 1h));
  EXPECT_EQ(1024u, kNetworkRateFloor.bytes_per_second);
  // Comparing as milliseconds checks that the 60 s window converts exactly.
  EXPECT_EQ(std::chrono::milliseconds(60s), kNetworkRateFloor.window);
}

}  // namespace
}  // namespace platform
