// Publishing the local nodes: pings, heartbeats, and delivery to every peer.

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "config.hpp"
#include "controller_internal.hpp"
#include "metrics.hpp"
#include "syslog.hpp"

namespace {

// Completes every vdisk of the node under its own lock.
bool load_vdisks(Node* node) {
  // Stops at the first vdisk that cannot be loaded and withholds the whole PING. A receiver takes
  // a PING as the node's complete list and drops the node's membership in vdisks it leaves out, so
  // a partial list would do harm.
  for (auto& [uuid, vdisk] : node->vdisks) {
    bool loaded = false;
    // The lock's scope ends with this if, so it is gone before the next vdisk's lock is asked for.
    if (StoreLock lock = StoreLock::vdisk(&vdisk); lock.held())
      loaded = VDiskLoad(node, &vdisk) == 0;
    if (!loaded) {
      log_error_as("send_pings", "PING from Node %s not sent due to VDisk %s error", node->nodeuuid,
                   vdisk.vdiskuuid);
      return false;
    }
  }
  return true;
}

// Node, datastore membership and vdisk list under the node lock.
bool load_node(Node* node) {
  // Held until return, so all three loads see the node under one lock. The vdisks are filled in
  // later, under their own locks.
  StoreLock lock = node_reload(node);
  if (!lock.held()) return false;
  if (NodeLoad(node) < 0) return false;
  // No datastoremember file leaves dsuuid empty: the node is in no datastore.
  (void)NodeLoad_DSMember(node->nodeuuid, node->dsuuid, sizeof(node->dsuuid));
  return NodeLoad_VDisks(node->nodeid, &node->vdisks) == 0;
}

// Sends DS_PING, AUX_PING and PING in that order. A failure ends the turn, but what went out
// before it stands.
void send_pings_of(Node* node, unsigned char* buf, size_t size, int so) {
  if (!load_node(node)) return;
  // Stays true for a node without a datastore: its DS_PING then announces none, and receivers
  // unlink the node from the one they had recorded.
  bool ds_ping = true;
  if (node->dsuuid[0] != '\0') {
    ds_ping = load_datastore(node);  // without it, no DS_PING this time
  } else if (!node->vdisks.empty()) {
    log_error_as("send_pings", "Local node %s not part of any data store but references vdisks!?",
                 node->nodeuuid);
  }
  // A DS_PING that cannot be built ends the node's turn.
  if (ds_ping && send_ds_ping_msg(node, buf, size, so, "send_pings") < 0) return;
  send_aux_ping_msg(node, buf, size, so, "send_pings");

  // Comes after the two smaller messages, so a broken vdisk costs only the PING.
  if (!load_vdisks(node)) return;
  size_t len = 0;
  if (build_vdisk_ping(node, buf, size, &len) < 0) {
    log_error_as("send_pings", "Oversized PING from Node %s", node->nodeuuid);
    return;
  }
  log_info_as("send_pings", "Send PING %zuB from Node %s", len, node->nodeuuid);
  xmit_msg(buf, len, so, kStatsPing);
}

}  // namespace

bool load_datastore(Node* node) {
  StoreLock lock = StoreLock::datastore(node->dsuuid);
  return lock.held() && DatastoreLoad(node->dsuuid, &node->dse) == 0;
}

// Wipes what the last round loaded, even when the lock is then not had, so the caller must check
// held() before loading. The node's id and uuid text stay.
StoreLock node_reload(Node* node) {
  node->hdr = {};
  node->dse = {};
  node->aux = {};
  memset(node->dsuuid, 0, sizeof(node->dsuuid));
  node->vdisks.clear();
  return StoreLock::node(node->nodeid);
}

// Returns -1 only when the message does not fit the buffer; a failed delivery is logged by
// xmit_msg and still gives 0.
int send_ds_ping_msg(const Node* node, unsigned char* buf, size_t size, int so, const char* op) {
  size_t len = 0;
  if (build_ds_ping(node, buf, size, &len) < 0) {
    log_error_as(op, "Oversized DS_PING from Node %s Datastore %s", node->nodeuuid, node->dsuuid);
    return -1;
  }
  log_info_as(op, "Send DS_PING %zuB from Node %s Datastore %s", len, node->nodeuuid, node->dsuuid);
  xmit_msg(buf, len, so, kStatsDsPing);
  return 0;
}

void send_aux_ping_msg(const Node* node, unsigned char* buf, size_t size, int so, const char* op) {
  size_t len = 0;
  if (build_aux_ping(node, buf, size, &len) < 0) {
    log_error_as(op, "Oversized AUX_PING from Node %s", node->nodeuuid);
    return;
  }
  log_info_as(op, "Send AUX_PING %zuB from Node %s", len, node->nodeuuid);
  xmit_msg(buf, len, so, kStatsAuxPing);
}

void send_pings(unsigned char* buf, size_t size, int so) {
  for (Node& node : local_nodes) send_pings_of(&node, buf, size, so);
}

void send_heartbeats(unsigned char* buf, size_t size, int so) {
  for (Node& node : local_nodes) {
    StoreLock lock = node_reload(&node);
    if (!lock.held()) continue;
    int rc = NodeLoad(&node);
    // Released before sending, so the network never keeps others waiting for the node's lock.
    lock.unlock();
    if (rc < 0) continue;
    size_t len = 0;
    (void)build_heartbeat(&node, buf, size, &len);
    log_info("Send HEARTBEAT %zuB from Node %s", len, node.nodeuuid);
    xmit_msg(buf, len, so, kStatsHeartbeat);
  }
}

// Tries every destination even after one fails, and returns -1 if any did. Counters go up per
// destination: 100 bytes to three peers with one failure count as 200 bytes and two messages.
int xmit_msg(const unsigned char* buf, size_t msglen, int so, int idx) {
  const HostList& destinations = cfg_unicast_mode ? unicast_hosts : multicast_groups;
  int result = 0;
  for (const Host& dest : destinations) {
    unsigned port = ntohs(dest.sa.sin_port);
    ssize_t sent;
    do {
      sent = sendto(so, buf, msglen, 0, reinterpret_cast<const struct sockaddr*>(&dest.sa),
                    sizeof(dest.sa));
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
      log_error("sendto(%s:%u, %zu): %s", dest.ipaddr, port, msglen, strerror(errno));
      result = -1;
    } else if (static_cast<size_t>(sent) < msglen) {
      log_error("sendto(%s:%u, %zu): %zd", dest.ipaddr, port, msglen, sent);
      result = -1;
    } else {
      log_debug("sendto(%s:%u, %zu): %zd", dest.ipaddr, port, msglen, sent);
      count_bytes_sent(msglen);
      count_tx(idx);
    }
  }
  return result;
}
