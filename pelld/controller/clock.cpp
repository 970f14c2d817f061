// The clock of the loop's timers and of the control port's time limits.

#include <time.h>

#include "controller_internal.hpp"
#include "invariant.hpp"

int64_t monotonic_ms() {
  struct timespec ts;
  PELLD_ASSERT(clock_gettime(CLOCK_MONOTONIC, &ts) == 0);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool interval_due(int64_t last_s, int interval_s, int64_t now_s) {
  return now_s >= last_s + interval_s;
}
