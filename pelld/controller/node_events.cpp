// Events an operator of membership software expects: a peer node that went
// silent, and the same node heard again. Memory is bounded by nodes, not by
// datagrams: at most kNodeEventsCapacity nodes are followed, and a new one
// beyond that replaces the one heard from longest ago.

#include <cstdio>
#include <map>

#include "config.hpp"
#include "controller_internal.hpp"
#include "syslog.hpp"

namespace {

struct Heard {
  int64_t last_ms;  // on monotonic_ms()
  char addr[16];    // source of the last datagram
  bool silent;      // the silent event was logged
};

std::map<uint32_t, Heard> heard;

bool is_local(uint32_t nodeid) {
  for (const Node& n : local_nodes)
    if (n.nodeid == nodeid) return true;
  return false;
}

void forget_oldest() {
  auto oldest = heard.begin();
  for (auto it = heard.begin(); it != heard.end(); ++it)
    if (it->second.last_ms < oldest->second.last_ms) oldest = it;
  heard.erase(oldest);
}

int seconds(int64_t ms) { return static_cast<int>(ms / 1000); }

}  // namespace

void node_heard(uint32_t nodeid, const char* addr, int64_t now_ms) {
  if (is_local(nodeid)) return;
  auto it = heard.find(nodeid);
  if (it == heard.end()) {
    if (heard.size() >= kNodeEventsCapacity) forget_oldest();
    it = heard.emplace(nodeid, Heard{}).first;
  } else if (it->second.silent) {
    log_notice_as("controller_thread_loop", "Node %u heard again after %d s", nodeid,
                  seconds(now_ms - it->second.last_ms));
  }
  Heard& h = it->second;
  h.last_ms = now_ms;
  h.silent = false;
  snprintf(h.addr, sizeof(h.addr), "%s", addr);
}

void node_silence_check(int64_t now_ms) {
  if (cfg_heartbeat_interval <= 0) return;
  const int64_t limit_ms = 3 * static_cast<int64_t>(cfg_heartbeat_interval) * 1000;
  for (auto& [nodeid, h] : heard) {
    if (h.silent || now_ms - h.last_ms < limit_ms) continue;
    log_warn_as("controller_thread_loop", "Node %u silent: nothing heard for %d s (last from %s)",
                nodeid, seconds(now_ms - h.last_ms), h.addr);
    h.silent = true;
  }
}

void node_events_reset() { heard.clear(); }

size_t node_events_followed() { return heard.size(); }
