// Traffic counters and their periodic report.

#include "auth.hpp"
#include "controller_internal.hpp"
#include "metrics.hpp"
#include "syslog.hpp"

// The long arrays run on for the life of the process; the short ones cover the time since the last
// stats(). Both are indexed by the same kStats kinds.
int64_t stats_rx_long[kStatsRx];
int64_t stats_rx_short[kStatsRx];
int64_t stats_tx_long[kStatsTx];
int64_t stats_tx_short[kStatsTx];

uint64_t stats_periods;

namespace {

// The part of the kernel's running total of datagrams dropped on the UDP
// socket (the metrics counters hold it as last seen) already reported.
uint32_t kernel_drops_reported;
int kernel_drops_rcvbuf;
SinceReport foreign_locks_reported;

}  // namespace

void kernel_drops_start(int rcvbuf) {
  kernel_drops_reported = 0;
  kernel_drops_rcvbuf = rcvbuf;
  note_receive_buffer(rcvbuf);
}

// Adds to one kind only, so apply_datagram calls it twice per datagram: once for kStatsAll, once
// for the type.
void count_rx(int kind) {
  stats_rx_long[kind]++;
  stats_rx_short[kind]++;
}

// Unlike count_rx, adds to the total itself; call it once per message delivered.
void count_tx(int kind) {
  stats_tx_long[kStatsAll]++;
  stats_tx_short[kStatsAll]++;
  // A kind outside this range counts in the total alone.
  if (kind < kStatsPing || kind > kStatsHeartbeat) return;
  stats_tx_long[kind]++;
  stats_tx_short[kind]++;
}

void stats() {
  const int64_t* rs = stats_rx_short;
  const int64_t* rl = stats_rx_long;
  log_notice(
      "RX: ALL=%lld/%lld PING=%lld/%lld DS_PING=%lld/%lld AUX_PING=%lld/%lld SV_PING=%lld/%lld "
      "VDISK_DEL=%lld/%lld HEARTBEAT=%lld/%lld UNKNOWN=%lld/%lld",
      (long long)rs[0], (long long)rl[0], (long long)rs[1], (long long)rl[1], (long long)rs[2],
      (long long)rl[2], (long long)rs[3], (long long)rl[3], (long long)rs[4], (long long)rl[4],
      (long long)rs[5], (long long)rl[5], (long long)rs[6], (long long)rl[6], (long long)rs[7],
      (long long)rl[7]);
  // Cleared only after the line is out, so each report prints period/total: 5 pings, then 3, show
  // as 5/5 and 3/8.
  for (int64_t& c : stats_rx_short) c = 0;
  const int64_t* ts = stats_tx_short;
  const int64_t* tl = stats_tx_long;
  log_notice(
      "TX: ALL=%lld/%lld PING=%lld/%lld DS_PING=%lld/%lld AUX_PING=%lld/%lld SV_PING=%lld/%lld "
      "VDISK_DEL=%lld/%lld HEARTBEAT=%lld/%lld",
      (long long)ts[0], (long long)tl[0], (long long)ts[1], (long long)tl[1], (long long)ts[2],
      (long long)tl[2], (long long)ts[3], (long long)tl[3], (long long)ts[4], (long long)tl[4],
      (long long)ts[5], (long long)tl[5], (long long)ts[6], (long long)tl[6]);
  for (int64_t& c : stats_tx_short) c = 0;
  // Unsigned difference: the kernel's counter wraps.
  const uint32_t total = daemon_counters().kernel_drops_seen;
  // With 4294967290 reported and a total of 5 after the wrap, this gives 11.
  uint32_t dropped = total - kernel_drops_reported;
  if (dropped != 0)
    log_notice("RX: dropped by the kernel: %u (receive buffer %d bytes)", dropped,
               kernel_drops_rcvbuf);
  kernel_drops_reported = total;
  remote_lines_report();
  store_write_lines_report();
  auth_stats();
  local_node_guard_stats();
  // Takes what was added since the previous report, so a quiet period prints no line.
  uint64_t foreign = foreign_locks_reported.take(foreign_locks_removed());
  if (foreign != 0)
    log_notice("LOCK: removed %llu foreign lock files", static_cast<unsigned long long>(foreign));
  // Goes up last, once the period's lines are all written.
  stats_periods++;
}
