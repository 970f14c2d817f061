// Datagrams that claim one of this host's own nodes: never applied, the
// first from each source in a period warned about, all counted, and this
// host's own (looped back in unicast mode) dropped without a word. Local
// memberships that a remote update omitted are counted each and warned about
// once per source and period.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "controller/controller_internal.hpp"
#include "inet_address.hpp"
#include "log_capture.hpp"
#include "metrics.hpp"

namespace {

struct in_addr address(const char* text) {
  struct in_addr a = {};
  inet_pton(AF_INET, text, &a);
  return a;
}

TEST(LocalNodeGuard, DropsClaimsOfLocalNodesAndWarnsOncePerSourceAndPeriod) {
  local_nodes.clear();
  for (uint32_t id : {17u, 42u}) local_nodes.emplace_back().nodeid = id;
  local_node_guard_start(address("10.0.0.1"));
  const uint64_t dropped_before = dropped_total(DropReason::kLocalNode);
  LogCapture log;
  struct Case {
    uint32_t node;
    const char* from;
    int port;
    bool dropped;
  } cases[] = {
      {5, "10.0.0.2", 8000, false},  // a peer's own node
      {17, "10.0.0.2", 8000, true},  // warned
      {42, "10.0.0.2", 9000, true},  // same source: counted only
      {17, "10.0.0.3", 8000, true},  // another source: warned
      {42, "10.0.0.1", 8000, true},  // ourselves, looped back: quiet
  };
  for (const Case& c : cases) {
    const struct sockaddr_in from = inet_address(c.from, c.port);
    EXPECT_EQ(claims_local_node(c.node, from, c.from), c.dropped) << c.node << " " << c.from;
  }
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "warn: controller_thread_loop(): Dropped datagram from 10.0.0.2:8000 for local "
                "node 17",
                "warn: controller_thread_loop(): Dropped datagram from 10.0.0.3:8000 for local "
                "node 17"}));
  log.clear();
  local_node_guard_stats();
  EXPECT_EQ(log.lines(),
            std::vector<std::string>({"notice: stats(): RX: dropped 3 datagrams for local nodes"}));
  // A new period: nothing to report, and each source is warned about again.
  log.clear();
  local_node_guard_stats();
  const struct sockaddr_in again = inet_address("10.0.0.2", 8000);
  EXPECT_TRUE(claims_local_node(42, again, "10.0.0.2"));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>({"warn: controller_thread_loop(): Dropped datagram from "
                                      "10.0.0.2:8000 for local node 42"}));
  // The line reports the period's drops; the counter keeps them all.
  log.clear();
  local_node_guard_stats();
  EXPECT_EQ(log.lines(),
            std::vector<std::string>({"notice: stats(): RX: dropped 1 datagrams for local nodes"}));
  EXPECT_EQ(dropped_total(DropReason::kLocalNode) - dropped_before, 4u);
  local_nodes.clear();
}

TEST(LocalNodeGuard, KeptMembershipsCountedEachAndWarnedOncePerSourceAndPeriod) {
  local_node_guard_start(address("10.0.0.1"));
  metrics_counters_start();
  LogCapture log;
  VDisk two, none;
  snprintf(two.vdiskuuid, sizeof(two.vdiskuuid), "vd1");
  two.kept_local = {17, 42};
  snprintf(none.vdiskuuid, sizeof(none.vdiskuuid), "vd2");
  const struct sockaddr_in peer = inet_address("10.0.0.2", 8000);
  const struct sockaddr_in other = inet_address("10.0.0.3", 8000);
  Hdr hdr = {};
  hdr.uid = 5;
  local_members_kept(hdr, two, peer, "10.0.0.2");
  local_members_kept(hdr, none, peer, "10.0.0.2");
  local_members_kept(hdr, two, other, "10.0.0.3");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "warn: controller_thread_loop(): Kept local node 17 in VDisk vd1: "
                             "update from node 5 at 10.0.0.2:8000 omitted it",
                             "warn: controller_thread_loop(): Kept local node 17 in VDisk vd1: "
                             "update from node 5 at 10.0.0.3:8000 omitted it"}));
  EXPECT_EQ(daemon_counters().local_memberships_kept, 4u);
  log.clear();
  local_node_guard_stats();
  EXPECT_EQ(log.lines(),
            std::vector<std::string>(
                {"notice: stats(): RX: kept 4 local memberships against remote updates"}));
  log.clear();
  local_node_guard_stats();
  local_members_kept(hdr, two, peer, "10.0.0.2");
  EXPECT_EQ(log.lines().size(), 1u) << "a new period warns again";
}

}  // namespace
