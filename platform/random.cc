/*
 * Draws uniform durations from one process-wide 64-bit Mersenne Twister, seeded from
 * std::random_device on its first use and locked around each draw.
 */
#include "platform/random.h"

#include <cstdint>
#include <mutex>
#include <random>

namespace platform {

std::chrono::nanoseconds UniformDuration(std::chrono::nanoseconds max) {
  // Checked before the distribution is built, whose bounds would otherwise be 0 and a negative
  // number.
  if (max.count() <= 0) return std::chrono::nanoseconds(0);
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  // Both bounds are inclusive, so max - 1 gives [0, max); the distribution is built outside the
  // lock.
  std::uniform_int_distribution<int64_t> below(0, max.count() - 1);
  std::lock_guard<std::mutex> lock(mutex);
  return std::chrono::nanoseconds(below(generator));
}

}  // namespace platform
