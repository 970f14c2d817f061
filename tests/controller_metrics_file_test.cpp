// The daemon's metrics file from the loop: written at once and then every
// metrics_interval, counters that outlive the statistics periods, and a
// failure logged once per period.
#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config.hpp"
#include "controller/controller_internal.hpp"
#include "log_capture.hpp"
#include "metrics.hpp"
#include "prometheus_tools.hpp"
#include "temp_dir.hpp"

namespace {

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Sets the path and interval first, then starts the counters and the file's timer, so each test
// begins with no earlier write holding back its first tick.
struct MetricsFileTest : ::testing::Test {
  MetricsFileTest() {
    cfg_metrics_file = dir / "pelld.prom";
    cfg_metrics_interval = 3600;
    metrics_counters_start();
    metrics_file_start();
    // Both sets of counts are zeroed because a test below compares the RX line exactly, and counts
    // left by earlier tests in the same process would change it.
    for (int i = 0; i < kStatsRx; i++) stats_rx_long[i] = stats_rx_short[i] = 0;
    for (int i = 0; i < kStatsTx; i++) stats_tx_long[i] = stats_tx_short[i] = 0;
  }
  // The path is a global: left set, it would keep the metrics file switched on for whatever test
  // runs next.
  ~MetricsFileTest() override { cfg_metrics_file.clear(); }
  TempDir dir;
};

TEST_F(MetricsFileTest, WrittenAtOnceThenByInterval) {
  metrics_file_tick();
  ASSERT_TRUE(path_exists(cfg_metrics_file));
  // The marker text shows whether the next tick writes: a rewrite, even with identical metrics,
  // would replace it.
  write_file(cfg_metrics_file, "left alone\n");
  metrics_file_tick();  // an hour has not passed
  EXPECT_EQ(read_file(cfg_metrics_file), "left alone\n");
  metrics_file_write();  // as at an orderly stop
  // Searching backwards from position 0 can match only at the very start, so 0 means the file
  // begins with this text.
  EXPECT_EQ(read_file(cfg_metrics_file).rfind("# HELP pelld_build_info ", 0), 0u);
}

TEST_F(MetricsFileTest, OffWithoutAPath) {
  cfg_metrics_file.clear();
  LogCapture log;
  metrics_file_tick();
  metrics_file_write();
  EXPECT_EQ(log.dump(), "");
}

// The statistics lines reset their period's counts; the metrics keep counting.
TEST_F(MetricsFileTest, CountersOutliveTheStatisticsPeriod) {
  const std::string missing = prometheus_parser_missing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  count_rx(kStatsAll);
  count_rx(kStatsPing);
  count_dropped(DropReason::kFraming);
  LogCapture log;
  stats();
  count_rx(kStatsAll);
  count_rx(kStatsHeartbeat);
  count_dropped(DropReason::kFraming);
  stats();
  // Each pair is this period's count, then the running one: ALL was counted once before the first
  // stats() and once after, giving 1/2, while PING, counted only before, gives 0/1.
  EXPECT_EQ(log.matching("RX: ALL=").back(),
            "notice: stats(): RX: ALL=1/2 PING=0/1 DS_PING=0/0 AUX_PING=0/0 SV_PING=0/0 "
            "VDISK_DEL=0/0 HEARTBEAT=1/1 UNKNOWN=0/0");
  metrics_file_write();
  std::vector<std::string> lines = prometheus_parsed(cfg_metrics_file);
  EXPECT_TRUE(has(lines, "sample pelld_datagrams_received_total type=ping 1.0"));
  EXPECT_TRUE(has(lines, "sample pelld_datagrams_received_total type=heartbeat 1.0"));
  // One framing drop from each side of the first stats() adds up to 2.
  EXPECT_TRUE(has(lines, "sample pelld_datagrams_dropped_total reason=framing 2.0"));
  EXPECT_TRUE(has(lines, "sample pelld_metrics_interval_seconds  3600.0"));
}

// The kernel's running total is kept once: its line reports the growth
// since the last report, the metric the whole sum.
TEST_F(MetricsFileTest, KernelDropLineReportsTheGrowthTheMetricTheSum) {
  const std::string missing = prometheus_parser_missing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  kernel_drops_start(2048);
  LogCapture log;
  count_kernel_drops(5);
  stats();
  count_kernel_drops(7);
  // The arguments are running totals, not increments: after 5 was reported, 7 and then 12 make a
  // growth of 12 - 5 = 7, and the metric ends at 12, not 24.
  count_kernel_drops(12);
  stats();
  stats();  // nothing new
  EXPECT_EQ(log.matching("dropped by the kernel"),
            (std::vector<std::string>{
                "notice: stats(): RX: dropped by the kernel: 5 (receive buffer 2048 bytes)",
                "notice: stats(): RX: dropped by the kernel: 7 (receive buffer 2048 bytes)"}));
  metrics_file_write();
  EXPECT_TRUE(has(prometheus_parsed(cfg_metrics_file),
                  "sample pelld_receive_buffer_dropped_datagrams_total  12.0"));
}

TEST_F(MetricsFileTest, FailureLoggedOncePerPeriod) {
  // The parent directory does not exist, so creating the temporary file fails on every attempt.
  cfg_metrics_file = dir / "missing/pelld.prom";
  const std::string line = "error: metrics_file_write(): cannot create a temporary file next to " +
                           cfg_metrics_file + ": No such file or directory";
  LogCapture log;
  metrics_file_write();
  metrics_file_write();
  EXPECT_EQ(log.at(LOG_ERR), std::vector<std::string>{line});
  // Ends the period, so of the four failed writes the first and the third are logged.
  stats();
  metrics_file_write();
  metrics_file_write();
  EXPECT_EQ(log.at(LOG_ERR), (std::vector<std::string>{line, line}));
  // A failed write must not create the directory either.
  EXPECT_FALSE(path_exists(dir / "missing"));
}

}  // namespace
