// Lines a whole daemon logs so that an operator sees what failed: a fence-check
// program that could not be run; lines about garbage datagrams, bounded; a peer
// node that goes silent and comes back; an update dropped on a lock; text
// fields of a datagram printed escaped.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "daemon.hpp"
#include "daemon_log.hpp"
#include "temp_dir.hpp"
#include "udp_peer.hpp"
#include "wire_message.hpp"

namespace {

size_t count_lines(const std::string& log, const std::string& line) {
  size_t n = 0;
  for (const std::string& l : log_lines(log)) n += l == line;
  return n;
}

// Waits up to 10 s for the log to hold `n` lines equal to `line`.
bool wait_lines(Daemon& daemon, const std::string& line, size_t n) {
  for (int i = 0; i < 100; i++) {
    if (count_lines(daemon.log(), line) >= n) return true;
    usleep(100 * 1000);
  }
  return false;
}

TEST(OperatorEvents, FenceProgramThatCannotRunIsWarnedAtStartAndAfterEachSighup) {
  TempDir tmp;
  const std::string missing = tmp / "quorumgate";
  Daemon::Options options;
  options.extra_config = "fence_check = " + missing + "\n";
  Daemon daemon(options);
  ASSERT_TRUE(daemon.start()) << daemon.log();
  const std::string warning = "warn: fence_program_check(): Fence check program " + missing +
                              " is not executable: No such file or directory";
  EXPECT_EQ(count_lines(daemon.log(), warning), 1u) << daemon.log();

  daemon.process().signal(SIGHUP);
  EXPECT_TRUE(wait_lines(daemon, warning, 2)) << daemon.log();

  // Installed later, the program is found at the next SIGHUP and nothing is said.
  write_script(missing, "exit 0");
  const std::string loading =
      "notice: load_local_nodes(): Loading " + daemon.dir() + "/local_nodes";
  ASSERT_EQ(count_lines(daemon.log(), loading), 2u) << daemon.log();
  daemon.process().signal(SIGHUP);
  EXPECT_TRUE(wait_lines(daemon, loading, 3)) << daemon.log();
  EXPECT_EQ(daemon.stop(), 0);
  EXPECT_EQ(count_lines(daemon.log(), warning), 2u) << daemon.log();
}

TEST(OperatorEvents, GarbageDatagramsGiveTenLinesAndOneSummaryPerPeriod) {
  Daemon::Options options;
  options.unicast_hosts = {"127.0.0.1"};
  options.extra_config = "stats_interval = 5\n";
  Daemon daemon(options);
  ASSERT_TRUE(daemon.start()) << daemon.log();
  // Right after a report, so that the whole flood falls into one period.
  ASSERT_TRUE(daemon.wait_for("notice: stats(): RX:", 20000)) << daemon.log();
  UdpPeer peer("127.0.0.1");
  const std::vector<unsigned char> garbage(100, 0xa5);
  for (int i = 0; i < 1000; i++) ASSERT_TRUE(peer.send(garbage, "127.0.0.1", daemon.port()));

  const std::string summary =
      "notice: stats(): RX: suppressed 990 lines about malformed "
      "datagrams, unknown types or unlisted hosts (last from 127.0.0.1:" +
      std::to_string(peer.port()) + ")";
  EXPECT_TRUE(wait_lines(daemon, summary, 1)) << daemon.log();
  EXPECT_EQ(count_lines(daemon.log(), "error: controller_thread_loop(): Malformed packet? #1"),
            10u);
  // The next period starts afresh: one more datagram is logged again.
  ASSERT_TRUE(peer.send(garbage, "127.0.0.1", daemon.port()));
  EXPECT_TRUE(wait_lines(daemon, "error: controller_thread_loop(): Malformed packet? #1", 11))
      << daemon.log();
  EXPECT_EQ(daemon.stop(), 0);
  EXPECT_EQ(count_lines(daemon.log(), summary), 1u);
}

// The lines containing `text`.
size_t count_containing(const std::string& log, const std::string& text) {
  size_t n = 0;
  for (const std::string& l : log_lines(log)) n += l.find(text) != std::string::npos;
  return n;
}

TEST(OperatorEvents, PeerNodeStoppedAndRestartedIsSilentThenHeardAgain) {
  Daemon::Options options;
  options.unicast_hosts = {"127.0.0.1"};
  options.extra_config = "heartbeat_interval = 1\n";
  Daemon daemon(options);
  ASSERT_TRUE(daemon.start()) << daemon.log();
  const uint32_t node = 700000 + static_cast<uint32_t>(getpid() % 100000);
  const std::string id = std::to_string(node);
  const WireMessage heartbeat(make_hdr(node), HEARTBEAT);
  UdpPeer peer("127.0.0.1");

  // The peer talks, then stops for more than 3 heartbeat intervals.
  for (int i = 0; i < 2; i++) ASSERT_TRUE(peer.send(heartbeat.bytes(), "127.0.0.1", daemon.port()));
  const std::string silent =
      "warn: controller_thread_loop(): Node " + id + " silent: nothing heard for ";
  ASSERT_TRUE(daemon.wait_for("Node " + id + " silent", 15000)) << daemon.log();
  EXPECT_EQ(count_containing(daemon.log(), silent), 1u) << daemon.log();
  EXPECT_EQ(count_containing(daemon.log(), " s (last from 127.0.0.1)"), 1u) << daemon.log();

  // It comes back: one notice, however many datagrams.
  for (int i = 0; i < 3; i++) ASSERT_TRUE(peer.send(heartbeat.bytes(), "127.0.0.1", daemon.port()));
  const std::string again = "notice: controller_thread_loop(): Node " + id + " heard again after ";
  ASSERT_TRUE(daemon.wait_for("Node " + id + " heard again after", 10000)) << daemon.log();
  EXPECT_EQ(daemon.stop(), 0);
  EXPECT_EQ(count_containing(daemon.log(), again), 1u) << daemon.log();
  EXPECT_EQ(count_containing(daemon.log(), silent), 1u) << daemon.log();
}

TEST(OperatorEvents, UpdateDroppedOnALockHeldElsewhereIsWarned) {
  Daemon::Options options;
  options.unicast_hosts = {"127.0.0.1"};
  Daemon daemon(options);
  ASSERT_TRUE(daemon.start()) << daemon.log();
  const uint32_t node = 800000 + static_cast<uint32_t>(getpid() % 100000);
  const std::string lock = "/tmp/NODE-" + std::to_string(node);
  // Held by a live process (this one), as another component would hold it.
  write_file(lock, std::to_string(getpid()) + "\n");

  ASSERT_TRUE(WireMessage(make_hdr(node), HEARTBEAT).send_to("127.0.0.1", daemon.port()));
  const std::string dropped =
      "warn: controller_thread_loop(): Dropped HEARTBEAT update from node " + std::to_string(node) +
      ": lock not taken";
  EXPECT_TRUE(wait_lines(daemon, dropped, 1)) << daemon.log();
  EXPECT_EQ(count_lines(daemon.log(), "notice: PathLock(): Timed out locking " + lock), 1u)
      << daemon.log();
  unlink(lock.c_str());
  EXPECT_EQ(daemon.stop(), 0);
}

TEST(OperatorEvents, NameHoldingANewlineIsPrintedEscapedOnOneLine) {
  Daemon::Options options;
  options.unicast_hosts = {"127.0.0.1"};
  Daemon daemon(options);
  ASSERT_TRUE(daemon.start()) << daemon.log();
  const uint32_t node = 900000 + static_cast<uint32_t>(getpid() % 100000);
  const std::string ds = "nl" + std::to_string(getpid());
  DatastoreEntry dse = make_dse(ds);
  set_text(dse.name, "pool\nerror: forged");

  ASSERT_TRUE(WireMessage(make_hdr(node), DS_PING).record(dse).send_to("127.0.0.1", daemon.port()));
  EXPECT_TRUE(wait_lines(daemon, "debug: dse_dump(): name=pool\\x0aerror: forged", 1))
      << daemon.log();
  EXPECT_TRUE(daemon.wait_for("Unlock /tmp/NODE-" + std::to_string(node))) << daemon.log();
  EXPECT_EQ(daemon.stop(), 0);
  EXPECT_EQ(count_lines(daemon.log(), "error: forged"), 0u) << daemon.log();
  unlink(("/tmp/DS-" + ds).c_str());
  unlink(("/tmp/NODE-" + std::to_string(node)).c_str());
}

}  // namespace
