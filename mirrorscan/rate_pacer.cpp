#include "rate_pacer.hpp"

#include <thread>

#include "mirrorscan_assert.hpp"

namespace mirrorscan {
namespace {

constexpr double kBytesPerMiB = 1024.0 * 1024.0;
constexpr double kNanosecondsPerSecond = 1e9;
// Time left unused (a pause before a re-read, a slow device) is made up for no further back than
// this, so that a scan never bursts far above its rate.
constexpr std::chrono::milliseconds kMaxCatchUp{50};

}  // namespace

RatePacer::RatePacer(long long mib_per_second)
    : nanoseconds_per_byte_(kNanosecondsPerSecond /
                            (static_cast<double>(mib_per_second) * kBytesPerMiB)) {
  MIRRORSCAN_ASSERT(mib_per_second > 0);
}

RatePacer::Clock::time_point RatePacer::reserve(std::size_t bytes, Clock::time_point now) {
  if (!started_ || next_start_ < now - kMaxCatchUp) {
    next_start_ = started_ ? now - kMaxCatchUp : now;
    started_ = true;
  }
  const Clock::time_point start = next_start_;
  next_start_ += std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double, std::nano>(static_cast<double>(bytes) * nanoseconds_per_byte_));
  return start;
}

void RatePacer::wait(std::size_t bytes) {
  const Clock::time_point now = Clock::now();
  const Clock::time_point start = reserve(bytes, now);
  if (start > now) std::this_thread::sleep_until(start);
}

}  // namespace mirrorscan
