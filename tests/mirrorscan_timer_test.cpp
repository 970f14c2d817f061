// Microsecond intervals and the end-of-run timing lines.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "testing/captured_run.hpp"
#include "timer.hpp"

namespace {

using mirrorscan::testing::MemoryStream;

// Intervals are taken from seconds and microseconds together, so each field alone may go down
// while the interval is still positive.
TEST(MirrorscanUsecBetweenTest, CountsMicrosecondsAndNeverGoesBelowZero) {
  struct Case {
    timeval start;
    timeval stop;
    long long usec;
  };
  // In the borrowing case 3 seconds less 500000 microseconds make 2500000. The same stamps swapped
  // would give -2500000 and must give 0, as must a step back of a single microsecond.
  const Case cases[] = {
      {{10, 0}, {10, 0}, 0},
      {{10, 250}, {10, 900}, 650},
      {{10, 900000}, {13, 400000}, 2500000},  // borrows from the seconds
      {{13, 400000}, {10, 900000}, 0},        // the clock was set back
      {{10, 500}, {10, 499}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mirrorscan::usec_between(c.start, c.stop), c.usec)
        << c.start.tv_sec << "." << c.start.tv_usec << " -> " << c.stop.tv_sec << "."
        << c.stop.tv_usec;
  }
}

const std::string kRule(84, '=');

TEST(MirrorscanPrintTimeResultsTest, PrintsTotalAndAverageAndReturnsTotal) {
  struct Case {
    timeval start;
    timeval stop;
    int calls;
    long long total;
    std::string text;
  };
  // In the second case 1.000001 / 3 is rounded up to 0.333334 while 1000001 / 3 is cut to 333333.
  // In the third the stop lies before the start, and the total and both averages are 0.
  const Case cases[] = {
      {{10, 900000},
       {13, 400000},
       2,
       2500000,
       "\n\"mirrorscan\" => TOTAL TIME    : 2.500000 secs, 2500000 usecs.\n"
       "\"mirrorscan\" => AVG TIME/CALL : 1.250000 secs, 1250000 usecs.\n" +
           kRule + "\n"},
      // The seconds are divided exactly, the microseconds in whole numbers.
      {{0, 0},
       {1, 1},
       3,
       1000001,
       "\n\"mirrorscan\" => TOTAL TIME    : 1.000001 secs, 1000001 usecs.\n"
       "\"mirrorscan\" => AVG TIME/CALL : 0.333334 secs, 333333 usecs.\n" +
           kRule + "\n"},
      {{20, 0},
       {19, 0},
       1,
       0,
       "\n\"mirrorscan\" => TOTAL TIME    : 0.000000 secs, 0 usecs.\n"
       "\"mirrorscan\" => AVG TIME/CALL : 0.000000 secs, 0 usecs.\n" +
           kRule + "\n"},
  };
  for (const Case& c : cases) {
    MemoryStream out;
    // The total is returned as well as printed, so both are checked against the same case.
    EXPECT_EQ(mirrorscan::print_time_results(c.start, c.stop, "mirrorscan", c.calls, out.file()),
              c.total);
    EXPECT_EQ(out.text(), c.text);
  }
}

TEST(MirrorscanTimerTest, MeasuresTheWallClockBetweenStartAndStop) {
  MemoryStream err;
  mirrorscan::Timer timer;
  EXPECT_EQ(timer.start_timer(err.file()), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const long long usec = timer.stop_timer_get_usec(err.file());
  // sleep_for waits at least the time asked for, so 20000 is a firm lower bound. The upper bound
  // is wide because a busy machine may wake the thread late.
  EXPECT_GE(usec, 20000);
  EXPECT_LT(usec, 5000000);
  // The result must be the interval between the two stamps the timer keeps, so a caller that uses
  // the stamps later gets the same figure.
  EXPECT_EQ(usec, mirrorscan::usec_between(timer.start_stamp(), timer.stop_stamp()));
  EXPECT_EQ(err.text(), "");
}

}  // namespace
