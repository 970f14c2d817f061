// The loop's timers: their decision, and the clock they run on.
#include <gtest/gtest.h>
#include <time.h>

#include "controller/controller_internal.hpp"

namespace {

TEST(LoopClock, IntervalIsDueFromItsEndOnward) {
  struct Case {
    int64_t last, now;
    int interval;
    bool due;
  };
  const Case cases[] = {
      {100, 109, 10, false}, {100, 110, 10, true}, {100, 500, 10, true},
      {100, 100, 0, true},   {100, 99, 0, false},  {0, 3599, 3600, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(interval_due(c.last, c.interval, c.now), c.due)
        << c.last << " + " << c.interval << " at " << c.now;
}

// The timers follow the monotonic clock, not the real-time clock, which an
// operator or a time service may step back.
TEST(LoopClock, FollowsTheMonotonicClock) {
  struct timespec before, after, real;
  ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &before), 0);
  int64_t ms = monotonic_ms();
  ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &after), 0);
  ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &real), 0);
  auto to_ms = [](const struct timespec& t) { return t.tv_sec * 1000 + t.tv_nsec / 1000000; };
  EXPECT_LE(to_ms(before), ms);
  EXPECT_GE(to_ms(after), ms);
  // The two clocks are far apart on any machine that has not booted in 1970.
  EXPECT_GT(to_ms(real) - ms, 1000LL * 86400 * 365);
}

}  // namespace
