// Datagrams that speak for one of this host's own nodes. Only this host
// announces its nodes; a datagram from elsewhere that claims one (a replay, a
// forgery, or a second host configured with the same node id) would rewrite
// the node's entry from the wire, and we would then announce that state as
// our own. Updates from other nodes that would have taken a local node out of
// a vdisk are reported here too (the store keeps the membership). Every line
// here carries the loop's name.

#include <arpa/inet.h>

#include "controller_internal.hpp"
#include "metrics.hpp"
#include "syslog.hpp"

namespace {

constexpr const char* kOp = "controller_thread_loop";

struct in_addr own_address = {};
// One warning a period for each source, of each of the two kinds.
LineBudget dropped_lines(1);
SinceReport dropped_reported;
LineBudget kept_lines(1);
SinceReport kept_reported;

bool is_local_node(uint32_t nodeid) {
  for (const Node& node : local_nodes)
    if (node.nodeid == nodeid) return true;
  return false;
}

}  // namespace

void local_node_guard_start(const struct in_addr& own) {
  own_address = own;
  dropped_lines.new_period();
  dropped_reported.skip(dropped_total(DropReason::kLocalNode));
  kept_lines.new_period();
  kept_reported.skip(daemon_counters().local_memberships_kept);
}

bool claims_local_node(uint32_t nodeid, const struct sockaddr_in& from, const char* addr) {
  if (!is_local_node(nodeid)) return false;
  // Our own datagrams come back when unicast mode lists this host: no news.
  if (from.sin_addr.s_addr == own_address.s_addr) return true;
  count_dropped(DropReason::kLocalNode);
  if (dropped_lines.pass(from.sin_addr.s_addr)) {
    log_warn_as(kOp, "Dropped datagram from %s:%d for local node %u", addr, ntohs(from.sin_port),
                nodeid);
  }
  return true;
}

void local_members_kept(const Hdr& hdr, const VDisk& vdisk, const struct sockaddr_in& from,
                        const char* addr) {
  for (uint32_t local : vdisk.kept_local) {
    count_local_membership_kept();
    if (!kept_lines.pass(from.sin_addr.s_addr)) continue;
    log_warn_as(kOp, "Kept local node %u in VDisk %s: update from node %u at %s:%d omitted it",
                local, vdisk.vdiskuuid, hdr.uid, addr, ntohs(from.sin_port));
  }
}

void local_node_guard_stats() {
  auto dropped =
      static_cast<unsigned long long>(dropped_reported.take(dropped_total(DropReason::kLocalNode)));
  if (dropped != 0) log_notice_as("stats", "RX: dropped %llu datagrams for local nodes", dropped);
  auto kept =
      static_cast<unsigned long long>(kept_reported.take(daemon_counters().local_memberships_kept));
  if (kept != 0)
    log_notice_as("stats", "RX: kept %llu local memberships against remote updates", kept);
  dropped_lines.new_period();
  kept_lines.new_period();
}
