// Events an operator of membership software expects: a peer node that went
// silent, and the same node heard again. Memory is bounded by nodes, not by
// datagrams: at most kNodeEventsCapacity nodes are followed, and a new one
// beyond that replaces the one heard from longest ago.
//
// The nodes are kept in the order they were last heard (the clock is
// monotonic, so a refreshed node goes to the back), in two lists: those not
// yet reported silent and those that were. Finding the nodes that fell
// silent reads the front of the first list only, and the node heard from
// longest ago is at the front of one of them: neither walks the table, so a
// flood of fresh node ids costs little more than one repeating node.

#include <cstdio>
#include <iterator>
#include <list>
#include <unordered_map>

#include "config.hpp"
#include "controller_internal.hpp"
#include "syslog.hpp"

namespace {

struct Heard {
  uint32_t nodeid;
  int64_t last_ms;  // on monotonic_ms()
  char addr[16];    // source of the last datagram
  bool silent;      // the silent event was logged; the entry is in `silent_nodes`
};

using HeardList = std::list<Heard>;

HeardList awake;         // not reported silent, oldest first
HeardList silent_nodes;  // reported silent, oldest first
std::unordered_map<uint32_t, HeardList::iterator> by_node;
int64_t last_check_ms = -1;  // the last look for silent nodes; -1: none yet

constexpr int64_t kSilenceCheckMs = 1000;

bool is_local(uint32_t nodeid) {
  for (const Node& n : local_nodes)
    if (n.nodeid == nodeid) return true;
  return false;
}

HeardList& list_of(const Heard& h) { return h.silent ? silent_nodes : awake; }

void forget_oldest() {
  HeardList* from = &awake;
  if (awake.empty() ||
      (!silent_nodes.empty() && silent_nodes.front().last_ms <= awake.front().last_ms))
    from = &silent_nodes;
  by_node.erase(from->front().nodeid);
  from->pop_front();
}

int seconds(int64_t ms) { return static_cast<int>(ms / 1000); }

}  // namespace

void node_heard(uint32_t nodeid, const char* addr, int64_t now_ms) {
  if (is_local(nodeid)) return;
  auto found = by_node.find(nodeid);
  if (found == by_node.end()) {
    if (by_node.size() >= kNodeEventsCapacity) forget_oldest();
    awake.push_back(Heard{nodeid, now_ms, {}, false});
    found = by_node.emplace(nodeid, std::prev(awake.end())).first;
  } else {
    auto it = found->second;
    if (it->silent)
      log_notice_as("controller_thread_loop", "Node %u heard again after %d s", nodeid,
                    seconds(now_ms - it->last_ms));
    awake.splice(awake.end(), list_of(*it), it);
  }
  Heard& h = *found->second;
  h.last_ms = now_ms;
  h.silent = false;
  snprintf(h.addr, sizeof(h.addr), "%s", addr);
}

void node_silence_check(int64_t now_ms) {
  if (cfg_heartbeat_interval <= 0) return;
  const int64_t limit_ms = 3 * static_cast<int64_t>(cfg_heartbeat_interval) * 1000;
  while (!awake.empty() && now_ms - awake.front().last_ms >= limit_ms) {
    Heard& h = awake.front();
    log_warn_as("controller_thread_loop", "Node %u silent: nothing heard for %d s (last from %s)",
                h.nodeid, seconds(now_ms - h.last_ms), h.addr);
    h.silent = true;
    silent_nodes.splice(silent_nodes.end(), awake, awake.begin());
  }
}

void node_silence_tick(int64_t now_ms) {
  if (last_check_ms >= 0 && now_ms - last_check_ms < kSilenceCheckMs) return;
  last_check_ms = now_ms;
  node_silence_check(now_ms);
}

void node_events_reset() {
  awake.clear();
  silent_nodes.clear();
  by_node.clear();
  by_node.reserve(kNodeEventsCapacity);
  last_check_ms = -1;
}

size_t node_events_followed() { return by_node.size(); }
