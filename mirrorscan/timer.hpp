#pragma once

// Wall-clock timing in microseconds and the end-of-run timing lines.

#include <sys/time.h>

#include <cstdio>

namespace mirrorscan {

// Microseconds from start to stop; an interval below 0 (the clock was set back) counts as 0.
long long usec_between(const timeval& start, const timeval& stop);

class Timer {
 public:
  // Stores the start stamp; 1, or 0 after reporting on err that the clock cannot be read.
  int start_timer(std::FILE* err);
  // Stores the stop stamp and returns the microseconds since the start stamp; 0 after reporting
  // on err that the clock cannot be read.
  long long stop_timer_get_usec(std::FILE* err);

  const timeval& start_stamp() const { return start_; }
  const timeval& stop_stamp() const { return stop_; }

 private:
  timeval start_{};
  timeval stop_{};
};

// Prints the TOTAL TIME and AVG TIME/CALL lines for the interval from start to stop, then a
// closing rule; returns the total in microseconds. calls must be above 0.
long long print_time_results(const timeval& start, const timeval& stop, const char* label,
                             int calls, std::FILE* out);

}  // namespace mirrorscan
