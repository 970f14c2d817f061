// Peer nodes going silent and heard again, on a clock the test moves.
#include <gtest/gtest.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "config.hpp"
#include "controller/controller_internal.hpp"
#include "log_capture.hpp"

namespace {

using Lines = std::vector<std::string>;

// The followed nodes, the local nodes and the interval are globals. They are reset on both sides
// of a test, and the interval is saved in the initializer list, before the constructor body
// overwrites it.
struct NodeEventsTest : ::testing::Test {
  NodeEventsTest() : saved_interval(cfg_heartbeat_interval) {
    node_events_reset();
    local_nodes.clear();
    cfg_heartbeat_interval = 2;  // silent after 6 s
  }
  ~NodeEventsTest() override {
    node_events_reset();
    local_nodes.clear();
    cfg_heartbeat_interval = saved_interval;
  }
  int saved_interval;
};

TEST_F(NodeEventsTest, SilentOnceAfterThreeIntervalsThenHeardAgain) {
  LogCapture log;
  node_heard(17, "10.0.0.2", 1000);
  node_heard(18, "10.0.0.3", 1000);
  node_heard(17, "10.0.0.4", 2000);  // the last source is named
  // Node 18 was due at 1000 + 3 * 2000 = 7000 ms. Node 17 was heard again at 2000, so it is due at
  // 8000 and must stay unreported one millisecond earlier; the check at exactly 8000 reports it.
  node_silence_check(7999);
  EXPECT_EQ(log.lines(), (Lines{"warn: controller_thread_loop(): Node 18 silent: nothing heard "
                                "for 6 s (last from 10.0.0.3)"}));
  node_silence_check(8000);
  node_silence_check(60000);  // once only
  EXPECT_EQ(log.lines(), (Lines{
                             "warn: controller_thread_loop(): Node 18 silent: nothing heard "
                             "for 6 s (last from 10.0.0.3)",
                             "warn: controller_thread_loop(): Node 17 silent: nothing heard "
                             "for 6 s (last from 10.0.0.4)",
                         }));
  log.clear();

  // The gap counts from the last datagram, not from the warning: 61500 - 1000 = 60500 ms, logged
  // as 60 whole seconds.
  node_heard(18, "10.0.0.3", 61500);
  node_heard(18, "10.0.0.3", 62000);  // heard again is said once
  EXPECT_EQ(log.lines(),
            (Lines{"notice: controller_thread_loop(): Node 18 heard again after 60 s"}));
  log.clear();
  // Node 18 was last heard at 62000, so it is due again at 68000. Node 17 is still silent but has
  // already been reported, so it adds no line.
  node_silence_check(67000);  // 18 is followed anew
  EXPECT_TRUE(log.lines().empty()) << log.dump();
  node_silence_check(68000);
  EXPECT_EQ(log.lines(), (Lines{"warn: controller_thread_loop(): Node 18 silent: nothing heard "
                                "for 6 s (last from 10.0.0.3)"}));
}

TEST_F(NodeEventsTest, ZeroHeartbeatIntervalTurnsTheEventsOff) {
  cfg_heartbeat_interval = 0;
  LogCapture log;
  node_heard(17, "10.0.0.2", 1000);
  node_silence_check(1000000);
  node_heard(17, "10.0.0.2", 2000000);
  EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST_F(NodeEventsTest, LocalNodesAreNotFollowed) {
  Node local;
  local.nodeid = 17;
  local_nodes.push_back(local);
  LogCapture log;
  node_heard(17, "127.0.0.1", 1000);
  node_silence_check(100000);
  // The count matters as well as the quiet log: a local node must not take up one of the limited
  // places.
  EXPECT_EQ(node_events_followed(), 0u);
  EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST_F(NodeEventsTest, MemoryIsBoundedByNodesAndTheLongestSilentGoesFirst) {
  LogCapture log;
  // Each node is heard one millisecond after the one before it, so the lowest id is the oldest
  // entry: node 1 at 1001, node 2 at 1002.
  for (uint32_t id = 1; id <= kNodeEventsCapacity; id++) node_heard(id, "10.0.0.2", 1000 + id);
  for (int i = 0; i < 1000; i++) node_heard(5, "10.0.0.2", 10000);  // datagrams, not nodes
  EXPECT_EQ(node_events_followed(), kNodeEventsCapacity);
  node_heard(100000, "10.0.0.9", 20000);  // replaces node 1, heard from longest ago
  EXPECT_EQ(node_events_followed(), kNodeEventsCapacity);
  log.clear();
  // At 7002 node 2 has been silent for exactly 6 s, and node 3 is due one millisecond later. Node
  // 1 would have been due at 7001, so a line for it would show that it had not been replaced.
  node_silence_check(1000 + 2 + 6000);  // only node 2 is due; node 1 is gone
  EXPECT_EQ(log.lines(), (Lines{"warn: controller_thread_loop(): Node 2 silent: nothing heard "
                                "for 6 s (last from 10.0.0.2)"}));
}

// A node already reported silent is forgotten before one still awake that
// was heard later: the one heard from longest ago goes, whichever it is.
TEST_F(NodeEventsTest, TheLongestSilentGoesFirstAcrossSilentAndAwakeNodes) {
  LogCapture log;
  node_heard(1, "10.0.0.2", 1000);
  for (uint32_t id = 2; id <= kNodeEventsCapacity; id++) node_heard(id, "10.0.0.2", 5000 + id);
  node_silence_check(7000);  // node 1 only
  ASSERT_EQ(log.lines().size(), 1u) << log.dump();
  node_heard(100000, "10.0.0.9", 8000);  // replaces node 1
  node_heard(100001, "10.0.0.9", 8001);  // replaces node 2
  log.clear();
  node_silence_check(5003 + 6000);  // node 2 is gone, node 3 is due
  EXPECT_EQ(log.lines(), (Lines{"warn: controller_thread_loop(): Node 3 silent: nothing heard "
                                "for 6 s (last from 10.0.0.2)"}));
  log.clear();
  node_heard(1, "10.0.0.2", 12000);  // no longer followed: nothing to say
  EXPECT_TRUE(log.lines().empty()) << log.dump();
  EXPECT_EQ(node_events_followed(), kNodeEventsCapacity);
}

// The loop looks for silent nodes at most once a second, however many
// passes it makes.
TEST_F(NodeEventsTest, SilenceIsLookedForAtMostOnceASecond) {
  LogCapture log;
  node_heard(17, "10.0.0.2", 1000);
  node_silence_tick(6999);  // not due yet
  node_silence_tick(7000);  // due, but looked a moment ago
  node_silence_tick(7998);
  EXPECT_TRUE(log.lines().empty()) << log.dump();
  node_silence_tick(7999);
  EXPECT_EQ(log.lines(), (Lines{"warn: controller_thread_loop(): Node 17 silent: nothing heard "
                                "for 6 s (last from 10.0.0.2)"}));
}

}  // namespace
