#pragma once

#include <pthread.h>
#include <time.h>

#include <vector>

// The sleeps the calling thread asks nanosleep for while the object lives,
// so that a test asserts the schedule of waits rather than the time they
// took. The sleeps still happen. The support library's own nanosleep stands
// in for the C library's in every test that links it; with no record open
// it only passes the call on.
class SleepRequests {
 public:
  SleepRequests();
  ~SleepRequests();
  SleepRequests(const SleepRequests&) = delete;
  SleepRequests& operator=(const SleepRequests&) = delete;

  const std::vector<struct timespec>& all() const { return requests_; }
  // Each request in whole milliseconds.
  std::vector<long> ms() const;

 private:
  friend void record_sleep(const struct timespec& request);
  std::vector<struct timespec> requests_;
  pthread_t thread_;
};
