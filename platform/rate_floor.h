// The floor under the average rate of a transfer from the network. Over each
// window of the transfer, from its start, at least `bytes_per_second` times
// the window's length must move (both ways counted), or the transfer ends; so
// no answer holds its reader longer than its size at that rate plus one
// window, however its bytes are spread. Bursts that keep the average above
// the floor go on. A zero rate or window sets no floor.
//
// A RateFloorWatch follows one transfer on one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace platform {

struct RateFloor {
  uint64_t bytes_per_second = 0;
  std::chrono::milliseconds window{0};
};

// The floor of every transfer the system makes: 1 KiB a second, averaged
// over each minute.
inline constexpr RateFloor kNetworkRateFloor{1024, std::chrono::seconds(60)};

class RateFloorWatch {
 public:
  using Clock = std::chrono::steady_clock;

  RateFloorWatch(RateFloor floor, Clock::time_point start);

  // With `moved` bytes moved since the start, at `now`: false once a whole
  // window has passed in which fewer bytes moved than the floor asks.
  bool Keeps(uint64_t moved, Clock::time_point now);

  // Keeps() at the present moment; once it has said false, ended() is true.
  bool KeepsNow(uint64_t moved);
  bool ended() const { return ended_; }

  // Why a transfer was ended: "the transfer is slower than 1024 bytes a
  // second over 60 s".
  std::string Refusal() const;

 private:
  RateFloor floor_;
  bool ended_ = false;
  Clock::time_point window_start_;
  uint64_t moved_at_start_ = 0;
};

}  // namespace platform
