// Preloaded into a daemon under test, stands in for an operator stepping the
// real-time clock: once REALTIME_STEP_AFTER_S seconds have passed on the
// monotonic clock, every real-time reading of the process is
// REALTIME_STEP_S seconds earlier. The monotonic clock is left alone.
#include <dlfcn.h>
#include <time.h>

#include <cstdlib>

namespace {

using ClockGettime = int (*)(clockid_t, struct timespec*);

ClockGettime real_clock_gettime() {
  static ClockGettime f = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
  return f;
}

long env_long(const char* name) {
  const char* v = getenv(name);
  return v != nullptr ? atol(v) : 0;
}

struct timespec start;

// The delay counts from the start of the process.
__attribute__((constructor)) void note_start() { real_clock_gettime()(CLOCK_MONOTONIC, &start); }

long step_now() {
  struct timespec now;
  real_clock_gettime()(CLOCK_MONOTONIC, &now);
  return now.tv_sec - start.tv_sec >= env_long("REALTIME_STEP_AFTER_S") ? env_long("REALTIME_STEP_S")
                                                                         : 0;
}

}  // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec* ts) noexcept {
  int rc = real_clock_gettime()(id, ts);
  if (rc == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) ts->tv_sec -= step_now();
  return rc;
}

extern "C" time_t time(time_t* t) noexcept {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (t != nullptr) *t = ts.tv_sec;
  return ts.tv_sec;
}
