// The daemon's metrics file: written every metrics_interval seconds from the
// loop, and once more at an orderly stop.

#include <string>

#include "config.hpp"
#include "controller_internal.hpp"
#include "exposition.hpp"
#include "metrics.hpp"
#include "syslog.hpp"
#include "version.hpp"

namespace {

int64_t written_s = -1;  // monotonic seconds of the last attempt; -1: none yet
LineBudget failure_log(1, stats_periods);

DaemonMetricsView current_view() {
  DaemonMetricsView v;
  v.counters = &daemon_counters();
  v.version = kPelldVersion;
  v.written = time(nullptr);
  v.interval = cfg_metrics_interval;
  // The long traffic counters are never reset: index 0 is the sum, the
  // message types follow in the labels' order.
  static_assert(kReceivedTypes + 1 == kStatsRx && kSentTypes + 1 == kStatsTx);
  v.received = stats_rx_long + 1;
  v.sent = stats_tx_long + 1;
  return v;
}

}  // namespace

void metrics_file_start() {
  written_s = -1;
  failure_log.new_period();
}

void metrics_file_write() {
  if (cfg_metrics_file.empty()) return;
  written_s = monotonic_ms() / 1000;
  std::string error;
  // Not synced: the file is rewritten soon anyway, and the loop must not
  // wait on a busy disk.
  if (write_textfile(cfg_metrics_file, daemon_metrics_text(current_view()), false, error)) return;
  if (failure_log.pass()) log_error("%s", error.c_str());
}

void metrics_file_tick() {
  if (cfg_metrics_file.empty()) return;
  if (written_s >= 0 && !interval_due(written_s, cfg_metrics_interval, monotonic_ms() / 1000))
    return;
  metrics_file_write();
}
