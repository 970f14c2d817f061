/*
 * Takes wall-clock stamps with gettimeofday and reports the microseconds between them. A Timer
 * keeps its start and stop stamps, so start_timer has to run before stop_timer_get_usec; both the
 * Timer and the printed lines rely on usec_between.
 */
#include "timer.hpp"

#include "mirrorscan_assert.hpp"

namespace mirrorscan {
namespace {

constexpr long long kUsecPerSec = 1000000;
constexpr int kRuleWidth = 84;

}  // namespace

long long usec_between(const timeval& start, const timeval& stop) {
  // The microsecond part may be negative and then borrows from the seconds: 1 s 900000 to 3 s
  // 100000 gives 2000000 - 800000 = 1200000.
  const long long usec = (static_cast<long long>(stop.tv_sec) - start.tv_sec) * kUsecPerSec +
                         (static_cast<long long>(stop.tv_usec) - start.tv_usec);
  return usec < 0 ? 0 : usec;
}

int Timer::start_timer(std::FILE* err) {
  if (::gettimeofday(&start_, nullptr) != 0) {
    std::fputs("Error in gettimeofday (start_timer)\n", err);
    return 0;
  }
  return 1;
}

long long Timer::stop_timer_get_usec(std::FILE* err) {
  if (::gettimeofday(&stop_, nullptr) != 0) {
    std::fputs("Error in gettimeofday (stop_timer)\n", err);
    return 0;
  }
  return usec_between(start_, stop_);
}

long long print_time_results(const timeval& start, const timeval& stop, const char* label,
                             int calls, std::FILE* out) {
  MIRRORSCAN_ASSERT(calls > 0);
  const long long total = usec_between(start, stop);
  const double seconds = static_cast<double>(total) / kUsecPerSec;
  std::fprintf(out, "\n\"%s\" => TOTAL TIME    : %.6f secs, %lld usecs.\n", label, seconds, total);
  // The integer figure drops the remainder: 5 usecs over 3 calls prints 0.000002 secs, 1 usecs.
  std::fprintf(out, "\"%s\" => AVG TIME/CALL : %.6f secs, %lld usecs.\n", label, seconds / calls,
               total / calls);
  for (int i = 0; i < kRuleWidth; ++i) std::fputc('=', out);
  std::fputc('\n', out);
  return total;
}

}  // namespace mirrorscan
