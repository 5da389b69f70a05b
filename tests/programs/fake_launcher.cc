// A stand-in for the launcher in tests: a real program (so that its file is
// the executable of a running process) that ignores its arguments and waits
// until it is ended, a minute at most, so that nothing outlives a test run.
#include <unistd.h>

int main() {
  for (int i = 0; i < 600; ++i) usleep(100000);
  return 0;
}
