// The resident memory of the benchmark's own process, from /proc/self: the
// current and peak sizes, and a reset of the peak, so that a benchmark can
// show how far one run raised it. Header only, for bench/ alone.
#pragma once

#include <cstring>
#include <fstream>
#include <string>

namespace bench {

// A field of /proc/self/status in kB ("VmRSS:", "VmHWM:"); -1 when unknown.
inline long StatusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return -1;
}

// Resets the peak resident size to the current one; false when the kernel
// does not offer it.
inline bool ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

}  // namespace bench
