// The control port under abuse, against the real daemon started with a low
// descriptor limit: many idle local connections neither flood the log nor
// keep a PING from being applied.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "ctrl_client.hpp"
#include "daemon.hpp"
#include "udp_peer.hpp"
#include "wire_message.hpp"

namespace {

constexpr const char* kListed = "127.0.0.1";

class CtrlAbuse : public ::testing::Test {
 protected:
  ~CtrlAbuse() override { unlink(("/tmp/NODE-" + std::to_string(node_)).c_str()); }

  // A daemon whose descriptor limit is `nofile`.
  std::unique_ptr<Daemon> start(int nofile, const std::string& extra) {
    Daemon::Options o;
    o.unicast_hosts = {kListed};
    o.extra_config =
        "ping_interval = 3600\nheartbeat_interval = 3600\nstats_interval = 3600\n" + extra;
    auto d = std::make_unique<Daemon>(o);
    EXPECT_TRUE(d->start({"/usr/bin/prlimit", "--nofile=" + std::to_string(nofile), "--"})) << d->log();
    return d;
  }

  void connect_clients(const Daemon& d, int n) {
    for (int i = 0; i < n; i++) clients_.push_back(std::make_unique<CtrlClient>(d.ctrl_port()));
  }

  // Sends a PING of a node never seen before; true once the store has it.
  bool ping_applied(Daemon& d) {
    UdpPeer peer(kListed);
    if (!peer.send(WireMessage(make_hdr(node_), PING).bytes(), kListed, d.port())) return false;
    const std::string lastping = d.work() + "/Node/" + std::to_string(node_) + "/lastping";
    for (int waited = 0; waited < 10000; waited += 50) {
      if (access(lastping.c_str(), F_OK) == 0) return true;
      usleep(50000);
    }
    return false;
  }

  // Lines the daemon logs in `ms` milliseconds.
  static size_t lines_logged_in(Daemon& d, int ms) {
    size_t before = d.count("\n");
    usleep(static_cast<useconds_t>(ms) * 1000);
    return d.count("\n") - before;
  }

  const uint32_t node_ = static_cast<uint32_t>(getpid()) * 100u + 1;
  std::vector<std::unique_ptr<CtrlClient>> clients_;
};

TEST_F(CtrlAbuse, ConnectionsBeyondTheLimitAreRefusedWithOneWarning) {
  auto d = start(256, "ctrl_max_connections = 20\n");
  connect_clients(*d, 150);
  ASSERT_TRUE(d->wait_for("refused: 20 connections open (ctrl_max_connections), 1 refused in all"))
      << d->log();
  // Every client beyond the limit has been dealt with once this one is.
  CtrlClient last(d->ctrl_port());
  ASSERT_TRUE(last.closed_by_daemon(10000));
  EXPECT_EQ(d->count("Accepted CTRL connection"), 20u);
  EXPECT_EQ(d->count("refused:"), 1u) << "one line per statistics period";
  EXPECT_EQ(d->count("Too many open files"), 0u) << d->log();
  EXPECT_TRUE(ping_applied(*d)) << d->log();
  EXPECT_EQ(d->stop(), 0) << d->log();
}

TEST_F(CtrlAbuse, RunningOutOfDescriptorsLogsOnceAndTheDaemonRecovers) {
  auto d = start(40, "ctrl_max_connections = 1000\n");
  connect_clients(*d, 100);
  ASSERT_TRUE(d->wait_for("error: controller_thread_loop(): accept(): Too many open files\n"))
      << d->log();
  // The listener rests a second at a time instead of failing every pass.
  EXPECT_LT(lines_logged_in(*d, 3000), 20u) << d->log();
  EXPECT_EQ(d->count("accept(): Too many open files"), 1u) << d->log();

  // The clients give up; every connection is closed and the store works again.
  const size_t open = d->count("Accepted CTRL connection");
  clients_.clear();
  for (int waited = 0; d->count("Closing CTRL connection") < 100 && waited < 15000; waited += 50)
    usleep(50000);
  EXPECT_EQ(d->count("Closing CTRL connection"), 100u) << "accepted at first: " << open;
  EXPECT_TRUE(ping_applied(*d)) << d->log();
  EXPECT_EQ(d->stop(), 0) << d->log();
}

}  // namespace
