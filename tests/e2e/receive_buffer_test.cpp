// Datagram bursts against the real daemon's receive buffer: a burst that
// arrives while the daemon is busy (stopped here) overflows a small buffer,
// and the drops show in the statistics with their exact count; the default
// buffer takes the same burst whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "daemon.hpp"
#include "udp_peer.hpp"

namespace {

constexpr const char* kListed = "127.0.0.1";
// Not listed: the daemon receives each datagram from it (and so learns the
// kernel's drop count) and drops it with one warning, which counts it.
constexpr const char* kUnlisted = "127.0.0.2";
constexpr int kBurst = 300;
constexpr size_t kDatagramSize = 1200;

struct Case {
  const char* name;
  std::string setting;  // the recv_buffer_kb line, empty for the default
  bool drops;           // whether the burst must overflow
};

// The RCVBUF the BIND line reports, or -1.
int bind_rcvbuf(const std::string& log) {
  std::smatch m;
  static const std::regex bind("BIND UDP [0-9.]+:[0-9]+ RCVBUF=([0-9]+) ");
  return std::regex_search(log, m, bind) ? std::stoi(m[1]) : -1;
}

// Waits until the log holds `text` `n` times (the first statistics come 8 s
// after the start).
bool wait_for_count(Daemon& daemon, const std::string& text, size_t n, int timeout_ms) {
  for (int waited = 0; daemon.count(text) < n; waited += 10) {
    if (waited >= timeout_ms) return false;
    usleep(10000);
  }
  return true;
}

TEST(ReceiveBuffer, BurstWhileBusyIsDroppedOnlyBySmallBufferAndTheDropsAreReported) {
  const Case cases[] = {
      {"tiny buffer", "recv_buffer_kb = 4\n", true},
      {"default 4096 KiB", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon::Options o;
    o.unicast_hosts = {kListed};
    o.extra_config = "ping_interval = 3600\nheartbeat_interval = 3600\nstats_interval = 1\n" +
                     c.setting;
    Daemon daemon(o);
    ASSERT_TRUE(daemon.start()) << daemon.log();
    const int rcvbuf = bind_rcvbuf(daemon.log());
    ASSERT_GT(rcvbuf, 0) << daemon.log();
    if (c.setting.empty() && geteuid() == 0) {
      EXPECT_EQ(rcvbuf, 2 * 4096 * 1024) << "asked past the system maximum";
    }

    UdpPeer burst(kUnlisted);
    const std::string from = "Dropped datagram from unlisted host " + std::string(kUnlisted) +
                             ":" + std::to_string(burst.port()) + "\n";
    daemon.process().signal(SIGSTOP);
    const std::vector<unsigned char> bytes(kDatagramSize, 0);
    for (int i = 0; i < kBurst; i++) ASSERT_TRUE(burst.send(bytes, kListed, daemon.port()));
    daemon.process().signal(SIGCONT);

    // A later datagram carries the kernel's total of the drops before it.
    UdpPeer marker(kUnlisted);
    ASSERT_TRUE(marker.send({0}, kListed, daemon.port()));
    ASSERT_TRUE(daemon.wait_for("Dropped datagram from unlisted host " + std::string(kUnlisted) +
                                ":" + std::to_string(marker.port()) + "\n"))
        << daemon.log();
    const int received = static_cast<int>(daemon.count(from));
    const std::string notice = "notice: stats(): RX: dropped by the kernel: ";
    if (c.drops) {
      ASSERT_LT(received, kBurst) << "the burst did not overflow " << rcvbuf << " bytes";
      EXPECT_TRUE(daemon.wait_for(notice + std::to_string(kBurst - received) + " (receive buffer " +
                                  std::to_string(rcvbuf) + " bytes)\n"))
          << daemon.log();
      // Reported once: the next periods have no new drops.
      const size_t stats_lines = daemon.count("notice: stats(): TX: ");
      ASSERT_TRUE(wait_for_count(daemon, "notice: stats(): TX: ", stats_lines + 2, 15000));
      EXPECT_EQ(daemon.count(notice), 1u) << daemon.log();
    } else {
      EXPECT_EQ(received, kBurst);
      const size_t stats_lines = daemon.count("notice: stats(): TX: ");
      ASSERT_TRUE(wait_for_count(daemon, "notice: stats(): TX: ", stats_lines + 2, 15000));
      EXPECT_EQ(daemon.count(notice), 0u) << daemon.log();
    }
    EXPECT_EQ(daemon.stop(), 0) << daemon.log();
  }
}

}  // namespace
