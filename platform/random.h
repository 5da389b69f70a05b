// The process-wide pseudo-random generator.
//
// One generator serves the whole process. It is seeded once, from the
// system's entropy source, when it is first used; a lock guards it, so any
// thread may draw from it. Its draws are not fit for secrets.
#pragma once

#include <chrono>

namespace platform {

// A duration drawn uniformly from [0, max) in whole nanoseconds; zero when
// `max` is zero or negative.
std::chrono::nanoseconds UniformDuration(std::chrono::nanoseconds max);

}  // namespace platform
