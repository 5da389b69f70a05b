// Like-for-like timing for the benchmarks: the sides of a comparison run in
// the same rounds, one after another, and the side that goes first changes
// from round to round, so that a machine that slows down or speeds up (other
// work, caches, the disk's write-back) weighs on each side alike. Each side
// gets the median of its rounds and their range. Header only, for bench/.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace bench {

struct Side {
  std::string name;
  std::function<void()> prepare;  // untimed, before each timed run (may be empty)
  std::function<void()> run;      // the timed work
  std::vector<double> seconds = {};  // one figure a round
};

struct Spread {
  double median = 0;
  double low = 0;
  double high = 0;
};

inline Spread SpreadOf(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

// Runs `rounds` rounds of every side; in round r the sides start at side
// r % count and go round.
inline void RunRounds(std::vector<Side>& sides, int rounds) {
  using Clock = std::chrono::steady_clock;
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < sides.size(); ++i) {
      Side& side = sides[(static_cast<size_t>(r) + i) % sides.size()];
      if (side.prepare) side.prepare();
      Clock::time_point start = Clock::now();
      side.run();
      side.seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
  }
}

// One line for a side: its median and range in milliseconds.
inline void PrintSide(const Side& side) {
  Spread s = SpreadOf(side.seconds);
  std::printf("  %-34s median %8.1f ms   range %8.1f - %8.1f ms   (%zu rounds)\n",
              side.name.c_str(), s.median * 1e3, s.low * 1e3, s.high * 1e3, side.seconds.size());
}

// The ratio of `reference`'s median to `ours`'s (above 1: ours is faster),
// with the target beside it.
inline void PrintRatio(const char* what, const Side& ours, const Side& reference,
                       const char* target) {
  double ratio = SpreadOf(reference.seconds).median / SpreadOf(ours.seconds).median;
  std::printf("  %-34s %6.2fx   target %s\n", what, ratio, target);
}

}  // namespace bench
