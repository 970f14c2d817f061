// Fence checks run inside the loop and are waited for: a datagram whose
// checks hold the loop longer than a heartbeat interval keeps this host's
// heartbeats (and everything else) from going out meanwhile.

#include "config.hpp"
#include "controller_internal.hpp"
#include "metrics.hpp"
#include "syslog.hpp"

namespace {

LineBudget hold_log(1, stats_periods);

uint64_t checks_run() {
  uint64_t n = 0;
  for (uint64_t c : daemon_counters().fence_checks) n += c;
  return n;
}

}  // namespace

FenceHoldWatch::FenceHoldWatch(uint32_t node)
    : node_(node), checks_(checks_run()), start_ms_(monotonic_ms()) {}

FenceHoldWatch::~FenceHoldWatch() {
  if (cfg_heartbeat_interval <= 0) return;
  const uint64_t checks = checks_run() - checks_;
  if (checks == 0) return;
  const int64_t held_ms = monotonic_ms() - start_ms_;
  if (held_ms <= static_cast<int64_t>(cfg_heartbeat_interval) * 1000) return;
  count_fence_check_stall();
  if (!hold_log.pass()) return;
  log_warn_as("controller_thread_loop",
              "Fence checks held the loop %lld ms for one datagram from node %u (%llu checks, "
              "heartbeat_interval %d s)",
              static_cast<long long>(held_ms), node_, static_cast<unsigned long long>(checks),
              cfg_heartbeat_interval);
}
