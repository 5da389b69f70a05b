/*
 * Checks a transfer against its rate floor, window by window: Keeps compares the bytes moved since
 * the current window began with the bytes the window asks for, and starts a new window once a
 * window has passed. KeepsNow remembers the first failure in ended_, and Refusal gives the message
 * for it.
 */
#include "platform/rate_floor.h"

namespace platform {

RateFloorWatch::RateFloorWatch(RateFloor floor, Clock::time_point start)
    : floor_(floor), window_start_(start) {}

bool RateFloorWatch::Keeps(uint64_t moved, Clock::time_point now) {
  // Either zero turns the floor off; a negative window does so as well.
  if (floor_.bytes_per_second == 0 || floor_.window.count() <= 0) return true;
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - window_start_);
  // Until a whole window has passed, nothing can fail.
  if (elapsed < floor_.window) return true;
  // The bytes the floor asks of this window, however far past its end the
  // look comes.
  uint64_t asked = floor_.bytes_per_second * static_cast<uint64_t>(floor_.window.count()) / 1000;
  if (moved - moved_at_start_ < asked) return false;
  // The next window begins at this look, not at the old window's end, so a late look neither
  // shortens it nor carries surplus bytes into it.
  window_start_ = now;
  moved_at_start_ = moved;
  return true;
}

bool RateFloorWatch::KeepsNow(uint64_t moved) {
  // Once set, ended_ stays true even if a later call would keep the floor.
  if (!Keeps(moved, Clock::now())) ended_ = true;
  return !ended_;
}

std::string RateFloorWatch::Refusal() const {
  const auto ms = floor_.window.count();
  std::string window =
      ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  return "the transfer is slower than " + std::to_string(floor_.bytes_per_second) +
         " bytes a second over " + window;
}

}  // namespace platform
