#pragma once

// Spreads reads over time so that a scan stays at or below a set rate.

#include <chrono>
#include <cstddef>

namespace mirrorscan {

class RatePacer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RatePacer(long long mib_per_second);

  // Books bytes about to be read and returns when their read may start.
  [[nodiscard]] Clock::time_point reserve(std::size_t bytes, Clock::time_point now);

  // Books bytes and sleeps until their read may start.
  void wait(std::size_t bytes);

 private:
  double nanoseconds_per_byte_;
  bool started_ = false;
  Clock::time_point next_start_{};  // when the next booked read may start
};

}  // namespace mirrorscan
