// The real daemon's metrics file: written at start and every
// metrics_interval, counting what happened, read back by the Prometheus
// parser and promtool, and written once more at an orderly stop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ctrl_client.hpp"
#include "daemon.hpp"
#include "prometheus_tools.hpp"
#include "temp_dir.hpp"
#include "udp_peer.hpp"
#include "version.hpp"
#include "wire_message.hpp"

namespace {

constexpr const char* kListed = "127.0.0.1";
constexpr const char* kUnlisted = "127.0.0.2";

// Compares whole lines, so an expected value of 1.0 is not satisfied by 11.0 or by a longer label.
bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Each test keeps its Daemon as a local variable, so the daemon is destroyed before the fixture
// removes the lock file and the temporary directory.
class MetricsFile : public ::testing::Test {
 protected:
  // `more` is appended after a newline and must consist of complete lines, each with its own
  // newline. The hour-long ping and heartbeat intervals keep periodic rounds out of the short
  // test.
  Daemon::Options options(int interval, const std::string& more = "") {
    Daemon::Options o;
    o.unicast_hosts = {kListed};
    o.extra_config =
        "fence_check = /bin/true\nping_interval = 3600\nheartbeat_interval = 3600\n"
        "metrics_file = " +
        file_ + "\nmetrics_interval = " + std::to_string(interval) + "\n" + more;
    return o;
  }

  void SetUp() override {
    const std::string missing = prometheus_parser_missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
  }

  // Also runs after a skipped test, where unlink finds no file and its failure is ignored.
  ~MetricsFile() override { unlink(("/tmp/NODE-" + std::to_string(node_)).c_str()); }

  // Waits until the file holds `text`.
  bool file_holds(const std::string& text, int timeout_ms = 10000) {
    // Checks for the file first because the daemon may not have written it yet. Only the sleeps
    // count towards the timeout: 10000 ms gives 200 tries, plus the time spent reading.
    for (int waited = 0; waited < timeout_ms; waited += 50) {
      if (path_exists(file_) && read_file(file_).find(text) != std::string::npos) return true;
      usleep(50000);
    }
    return false;
  }

  TempDir textfile_;
  // Built from textfile_, so it must stay declared after it: members are initialised in
  // declaration order.
  const std::string file_ = textfile_ / "pelld.prom";
  // Distinct for each running test process: pid 4321 gives node 432107.
  const uint32_t node_ = static_cast<uint32_t>(getpid()) * 100u + 7u;
};

TEST_F(MetricsFile, CountsWhatHappened) {
  Daemon daemon(options(1));
  ASSERT_TRUE(daemon.start()) << daemon.log();
  EXPECT_NE(daemon.log().find("recv_buffer_kb=4096 lock_trusted_uids=0 metrics_file=" + file_ +
                              " metrics_interval=1 version=" + kPelldVersion + "\n"),
            std::string::npos)
      << daemon.log();
  UdpPeer peer(kListed);
  UdpPeer stranger(kUnlisted);
  // The unlisted datagram goes last, so once its drop is counted the two before it have been taken
  // too. The control command travels over its own connection and therefore needs its own wait.
  ASSERT_TRUE(WireMessage(make_hdr(node_), HEARTBEAT).send_to(kListed, daemon.port()));
  ASSERT_TRUE(peer.send(std::vector<unsigned char>(100, 0), kListed, daemon.port()));
  ASSERT_TRUE(stranger.send({0}, kListed, daemon.port()));
  ASSERT_TRUE(send_ctrl(daemon.ctrl_port(), "ds_ping 1\n"));
  // The newline ending each text keeps a value of 1 from matching 10.
  ASSERT_TRUE(file_holds("pelld_control_commands_total{command=\"ds_ping\"} 1\n") &&
              file_holds("pelld_datagrams_dropped_total{reason=\"unlisted_host\"} 1\n"))
      << daemon.log() << read_file(file_);

  std::vector<std::string> lines = prometheus_parsed(file_);
  // The parser's lines hold name, labels and value, so a sample without labels has two spaces
  // before its value. Only the heartbeat gets as far as being applied, hence an apply count of 1
  // beside two drops.
  const std::string expected[] = {
      "sample pelld_build_info version=" + std::string(kPelldVersion) + " 1.0",
      "sample pelld_metrics_interval_seconds  1.0",
      "sample pelld_datagrams_received_total type=heartbeat 1.0",
      "sample pelld_datagrams_received_total type=ping 0.0",
      "sample pelld_received_bytes_total  207.0",
      "sample pelld_datagrams_dropped_total reason=framing 1.0",
      "sample pelld_datagrams_dropped_total reason=unlisted_host 1.0",
      "sample pelld_control_connections_accepted_total  1.0",
      "sample pelld_control_commands_total command=ds_ping 1.0",
      "sample pelld_datagram_apply_seconds_count  1.0",
      "sample pelld_receive_buffer_dropped_datagrams_total  0.0",
  };
  for (const std::string& e : expected) EXPECT_TRUE(has(lines, e)) << e << "\n" << read_file(file_);
  // Pings are sent in the first pass, local nodes or none.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    // rfind from position 0 tests for a prefix. The value is a time of day, so only the name is
    // checked.
    return l.rfind("sample pelld_last_ping_round_timestamp_seconds ", 0) == 0;
  }));

  const std::string promtool = promtool_missing();
  // Without promtool just this block is left out. Any output fails the check, even when the exit
  // status is 0.
  if (promtool.empty()) {
    RunResult r = promtool_check_metrics(file_);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out + r.err, "");
  }
  EXPECT_EQ(daemon.stop(), 0) << daemon.log();
}

// A connection beyond ctrl_max_connections is counted as refused, by reason.
TEST_F(MetricsFile, RefusedControlConnections) {
  Daemon daemon(options(1, "ctrl_max_connections = 1\n"));
  ASSERT_TRUE(daemon.start()) << daemon.log();
  CtrlClient held(daemon.ctrl_port());
  // `held` must own the single slot before the second client connects, or either of them could be
  // the one refused. It stays open until the test ends.
  ASSERT_TRUE(daemon.wait_for("Accepted CTRL connection from " + held.name()));
  CtrlClient refused(daemon.ctrl_port());
  ASSERT_TRUE(daemon.wait_for("CTRL connection from " + refused.name() + " refused"));
  EXPECT_TRUE(
      file_holds("pelld_control_connections_refused_total{reason=\"too_many_connections\"} 1\n"))
      << read_file(file_);
  // The refused connection must not raise the accepted count, which stays at 1.
  EXPECT_NE(read_file(file_).find("pelld_control_connections_accepted_total 1\n"),
            std::string::npos);
  EXPECT_EQ(daemon.stop(), 0) << daemon.log();
}

// With an hour between writes, what the file shows after the stop was
// written by the stop.
TEST_F(MetricsFile, WrittenAtStartAndAtAnOrderlyStop) {
  Daemon daemon(options(3600));
  ASSERT_TRUE(daemon.start()) << daemon.log();
  ASSERT_TRUE(file_holds("# HELP pelld_build_info ")) << daemon.log();
  ASSERT_TRUE(send_ctrl(daemon.ctrl_port(), "vdisk_deleted 1 v\n"));
  // The command must have been handled before the file is read, or its absence there would prove
  // nothing.
  ASSERT_TRUE(daemon.wait_for("VDISK_DELETED Node=1 VDisk=v")) << daemon.log();
  EXPECT_EQ(read_file(file_).find("command=\"vdisk_deleted\"} 1\n"), std::string::npos);
  EXPECT_EQ(daemon.stop(), 0) << daemon.log();
  // One read is enough here, with no polling, because stop() has already returned.
  EXPECT_NE(read_file(file_).find("pelld_control_commands_total{command=\"vdisk_deleted\"} 1\n"),
            std::string::npos)
      << read_file(file_);
}

}  // namespace
