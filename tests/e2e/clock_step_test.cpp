// The real-time clock stepped back an hour under a running daemon (a
// preloaded stand-in steps it for this process only): pings and heartbeats go
// on, and the times written to the store follow the stepped real time.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "daemon.hpp"
#include "seed_store.hpp"
#include "temp_dir.hpp"
#include "udp_peer.hpp"
#include "wire_message.hpp"

namespace {

constexpr const char* kPeer = "127.0.0.2";
// Listed too; sends the PING the store is checked with.
constexpr const char* kSender = "127.0.0.3";
constexpr long kStepS = 3600;
constexpr int kStepAfterS = 2;

TEST(ClockStep, RealTimeSteppedBackKeepsPingsAndHeartbeatsGoing) {
  TestNames names;
  const std::string n = names.node_text(1);
  const uint32_t m = names.node(2);
  Daemon::Options o;
  o.local_nodes = {n};
  o.unicast_hosts = {kPeer, kSender};
  o.extra_config =
      "fence_check = /bin/true\nping_interval = 1\nheartbeat_interval = 1\nstats_interval = 3600\n";
  Daemon daemon(o);
  storeseed(daemon.work(), "node " + n + " --version v1.8 --nodestatus 1");
  UdpPeer peer(kPeer, daemon.port());
  UdpPeer sender(kSender, daemon.port());

  // The sanitizer runtime need not come first for the stand-in to work.
  const char* asan = getenv("ASAN_OPTIONS");
  std::string asan_options = std::string(asan != nullptr ? asan : "") +
                             (asan != nullptr && *asan != '\0' ? ":" : "") +
                             "verify_asan_link_order=0";
  ASSERT_TRUE(daemon.start({"/usr/bin/env", std::string("LD_PRELOAD=") + REALTIME_STEP_LIB,
                            "REALTIME_STEP_AFTER_S=" + std::to_string(kStepAfterS),
                            "REALTIME_STEP_S=" + std::to_string(kStepS),
                            "ASAN_OPTIONS=" + asan_options}))
      << daemon.log();

  // Past the step, with the first heartbeat due 3 s late: what arrives now.
  for (int i = 0; i < (kStepAfterS + 3) * 10; i++) {
    (void)daemon.log();  // the daemon must never block on a full log pipe
    usleep(100000);
  }
  (void)peer.receive_all(200);
  int pings = 0;
  int heartbeats = 0;
  std::string seen;  // type codes, for a failure message
  for (int i = 0; i < 40 && (pings < 3 || heartbeats < 3); i++) {
    auto d = peer.receive(250);
    (void)daemon.log();
    if (!d || d->size() < 3) continue;
    seen += std::to_string((*d)[2]) + " ";
    pings += (*d)[2] == PING;
    heartbeats += (*d)[2] == HEARTBEAT;
  }
  SCOPED_TRACE("types seen: " + seen);
  EXPECT_GE(pings, 3) << daemon.log();
  EXPECT_GE(heartbeats, 3) << daemon.log();

  // A node refreshed now is stamped with the stepped real time.
  ASSERT_TRUE(sender.send(WireMessage(make_hdr(m), PING).bytes(), "127.0.0.1", daemon.port()));
  const std::string lastping = daemon.work() + "/Node/" + std::to_string(m) + "/lastping";
  for (int waited = 0; !path_exists(lastping) && waited < 10000; waited += 50) {
    (void)daemon.log();
    usleep(50000);
  }
  ASSERT_TRUE(path_exists(lastping)) << daemon.log();
  usleep(100000);
  const long stamped = std::stol(read_file(lastping));
  const long stepped_now = static_cast<long>(::time(nullptr)) - kStepS;
  EXPECT_LE(std::labs(stamped - stepped_now), 60) << stamped << " vs " << stepped_now;
  EXPECT_EQ(daemon.stop(), 0) << daemon.log();
}

}  // namespace
