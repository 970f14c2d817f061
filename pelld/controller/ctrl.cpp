// The control port: local clients ask for an immediate message about one of
// this host's nodes. Nothing is ever written back.

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "config.hpp"
#include "controller_internal.hpp"
#include "io.hpp"
#include "metrics.hpp"
#include "syslog.hpp"

namespace {

// Accepts local TCP connections, reads one-line commands from them and turns each recognised
// command into datagrams sent on the daemon's UDP socket. The select loop calls accept_ctrl_conn,
// handle_ctrl_conns and close_idle_ctrl_conns, whose results tell it when to rebuild its watch
// set. Command text goes from a connection's buffer through handle_ctrl_cmd to one of the send
// functions, which reload the local node under its store lock before building a message. The
// message buffer belongs to the loop and is shared with its other senders.
constexpr const char* kLoopOp = "controller_thread_loop";

// Two budgets, so that a run of refusals over the limit cannot use up the line meant for running
// out of descriptors.
LineBudget refused_log(1, stats_periods);
LineBudget exhausted_log(1, stats_periods);

// Accepted only to be closed: the queue must not fill with connections we
// will not serve.
void refuse(OwnedFd so, const char* addr, int port) {
  // Counted before the total is read, so the number in the warning includes this connection.
  count_ctrl_refused(CtrlRefusal::kTooMany);
  const uint64_t refused_count =
      daemon_counters().ctrl_refused[static_cast<size_t>(CtrlRefusal::kTooMany)];
  if (refused_log.pass())
    log_warn_as(kLoopOp,
                "CTRL connection from %s:%d refused: %d connections open (ctrl_max_connections), "
                "%llu refused in all",
                addr, port, cfg_ctrl_max_connections, static_cast<unsigned long long>(refused_count));
  so.reset();
}

// Looks the node up among the local nodes and reloads it under its lock;
// nullptr (the lock not held) when it is not local or not lockable.
Node* lock_local_node(const char* nodeuuid, StoreLock* lock) {
  // The result points into local_nodes and is good until load_local_nodes replaces that list. The
  // loop does so between passes, not while a command is being served.
  for (Node& node : local_nodes) {
    if (strcmp(node.nodeuuid, nodeuuid) != 0) continue;
    *lock = node_reload(&node);
    return lock->held() ? &node : nullptr;
  }
  return nullptr;
}

enum class Command { kNone, kSingleVDiskPing, kDsPing, kVDiskDeleted };

// Compares just the keyword's length, ignoring case, so the arguments may still be attached:
// "DS_PING 7" gives kDsPing.
Command command_of(const char* line) {
  if (strncasecmp(line, "single_vdisk_ping", 17) == 0) return Command::kSingleVDiskPing;
  if (strncasecmp(line, "ds_ping", 7) == 0) return Command::kDsPing;
  if (strncasecmp(line, "vdisk_deleted", 13) == 0) return Command::kVDiskDeleted;
  return Command::kNone;
}

// Splits "<keyword> <node> <vdisk>" in place; the vdisk is the rest of the line.
int split_node_and_vdisk(char* line, const char* cmd, char** node, char** vdisk) {
  // With "vdisk_deleted 7 a b" the node becomes "7" and the vdisk "a b". Both results point into
  // the line itself, so they last only as long as the connection's buffer is left alone.
  char* blank = strchr(line, ' ');
  if (blank == nullptr) {
    log_error_as("handle_ctrl_cmd", "Missing Node UUID for CTRL %s", cmd);
    return -1;
  }
  *node = blank + 1;
  blank = strchr(*node, ' ');
  if (blank == nullptr) {
    log_error_as("handle_ctrl_cmd", "Missing VDisk UUID for CTRL %s", cmd);
    return -1;
  }
  *blank = '\0';
  *vdisk = blank + 1;
  return 0;
}

}  // namespace

// Closes the socket but leaves the entry in its list; erasing it is the caller's job. The validity
// test makes a second call do nothing.
void CtrlConnFree(CtrlConn* conn) {
  if (conn->so.valid()) {
    log_notice("Closing CTRL connection from %s:%d", conn->addr, conn->port);
    conn->so.reset();
  }
}

void CtrlConnListFlush(CtrlConnList* list) {
  while (!list->empty()) {
    CtrlConnFree(&list->front());
    list->pop_front();
  }
}

// The result steers the loop: kAdded makes it rebuild the watch set, and kExhausted makes it also
// rest the listener for kCtrlAcceptPauseMs. Without that rest the connection still waiting in the
// queue would wake select at once, again and again.
Accepted accept_ctrl_conn(CtrlConnList* list, int ctrlso, int64_t now_ms) {
  CtrlConn conn;
  int so = tcp_accept_unless_exhausted(ctrlso, conn.addr, &conn.port);
  if (so == -2) {
    count_ctrl_refused(CtrlRefusal::kNoDescriptor);
    if (exhausted_log.pass()) log_error_as(kLoopOp, "accept(): %s", strerror(errno));
    return Accepted::kExhausted;
  }
  if (so < 0) return Accepted::kNone;
  conn.so.reset(so);
  // The new connection is not in the list yet, so with a limit of 8 the ninth is refused. It goes
  // to refuse() and not to CtrlConnFree, which would log a line for every one of them.
  if (list->size() >= static_cast<size_t>(cfg_ctrl_max_connections)) {
    refuse(std::move(conn.so), conn.addr, conn.port);
    return Accepted::kNone;
  }
  if (so >= FD_SETSIZE) {
    // select() cannot watch it: refuse rather than overrun the set.
    log_error_as("controller_thread_loop",
                 "CTRL connection from %s:%d refused: descriptor %d too high", conn.addr, conn.port,
                 so);
    count_ctrl_refused(CtrlRefusal::kDescriptorTooHigh);
    CtrlConnFree(&conn);
    return Accepted::kNone;
  }
  if (fd_blocking(so, 0) < 0) {
    CtrlConnFree(&conn);
    return Accepted::kNone;
  }
  // The idle time runs from the accept, so a client that never sends anything is closed too.
  conn.last_active_ms = now_ms;
  // conn has been moved from after this, so the log line reads the list's entry.
  const CtrlConn& added = list->emplace_back(std::move(conn));
  count_ctrl_accepted();
  log_notice_as(kLoopOp, "Accepted CTRL connection from %s:%d", added.addr, added.port);
  return Accepted::kAdded;
}

bool close_idle_ctrl_conns(CtrlConnList* list, int64_t now_ms) {
  bool closed = false;
  for (auto it = list->begin(); it != list->end();) {
    // A connection idle for exactly kCtrlIdleMs is closed.
    if (now_ms - it->last_active_ms < kCtrlIdleMs) {
      ++it;
      continue;
    }
    CtrlConnFree(&*it);
    it = list->erase(it);
    closed = true;
  }
  return closed;
}

// Returns true when a connection was closed; the caller must then rebuild the watch set, or select
// would go on watching a closed descriptor.
bool handle_ctrl_conns(CtrlConnList* list, const fd_set* ready, unsigned char* buf, int so,
                       int64_t now_ms) {
  bool closed = false;
  for (auto it = list->begin(); it != list->end();) {
    // Taken before the entry may be erased, which would leave nothing to step on from.
    auto next = std::next(it);
    CtrlConn& conn = *it;
    if (FD_ISSET(conn.so.get(), ready)) {
      ssize_t n;
      do {
        // One byte is kept back for the terminator written at buf[n].
        n = read(conn.so.get(), conn.buf, sizeof(conn.buf) - 1);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        if (n < 0)
          log_error_as("controller_thread_loop", "read(%s:%d): %s", conn.addr, conn.port,
                       strerror(errno));
        else
          log_notice_as("controller_thread_loop", "EOF from CTRL client %s:%d", conn.addr,
                        conn.port);
        CtrlConnFree(&conn);
        list->erase(it);
        closed = true;
      } else {
        // Bytes of whatever kind count as activity, even a command that is then ignored or
        // malformed. Neither closes the connection.
        conn.last_active_ms = now_ms;
        conn.buf[n] = '\0';
        (void)handle_ctrl_cmd(&conn, buf, kMsgBufSize, so);
      }
    }
    it = next;
  }
  return closed;
}

// Works on the text of a single read, up to its first newline. Returns -1 for a missing newline or
// argument, and 0 otherwise, also when the keyword is unknown or the send function found nothing
// to send.
int handle_ctrl_cmd(CtrlConn* ccp, unsigned char* buf, size_t buflen, int so) {
  char* line = ccp->buf;
  char* nl = strchr(line, '\n');
  if (nl == nullptr) {
    log_error("Malformed CTRL MSG %s", log_printable(line).c_str());
    count_ctrl_command(CtrlCommand::kMalformed);
    return -1;
  }
  *nl = '\0';
  // The first test keeps nl[-1] inside the buffer when the newline is its first character.
  if (nl > line && nl[-1] == '\r') nl[-1] = '\0';

  char* node = nullptr;
  char* vdisk = nullptr;
  switch (command_of(line)) {
    case Command::kNone:
      count_ctrl_command(CtrlCommand::kUnknown);
      log_notice("MSG (ignored) from CTRL client %s:%d: %s", ccp->addr, ccp->port,
                 log_printable(line).c_str());
      return 0;
    case Command::kSingleVDiskPing:
      // Counted before the arguments are split, so a command that lacks one still counts under its
      // own kind.
      count_ctrl_command(CtrlCommand::kSingleVDiskPing);
      if (split_node_and_vdisk(line, "single_vdisk_ping", &node, &vdisk) < 0) return -1;
      log_notice("MSG from CTRL client %s:%d: SINGLE_VDISK_PING Node=%s VDisk=%s", ccp->addr,
                 ccp->port, log_printable(node).c_str(), log_printable(vdisk).c_str());
      send_single_vdisk_ping(node, vdisk, buf, buflen, so);
      return 0;
    case Command::kDsPing: {
      count_ctrl_command(CtrlCommand::kDsPing);
      char* blank = strchr(line, ' ');
      if (blank == nullptr) {
        log_error("Missing Node UUID for CTRL ds_ping");
        return -1;
      }
      // The node is the whole rest of the line: "ds_ping 7 x" looks for a node named "7 x".
      node = blank + 1;
      log_notice("MSG from CTRL client %s:%d: DS_PING Node=%s", ccp->addr, ccp->port,
                 log_printable(node).c_str());
      send_ds_ping(node, buf, buflen, so);
      return 0;
    }
    case Command::kVDiskDeleted:
      count_ctrl_command(CtrlCommand::kVDiskDeleted);
      if (split_node_and_vdisk(line, "vdisk_deleted", &node, &vdisk) < 0) return -1;
      log_notice("MSG from CTRL client %s:%d: VDISK_DELETED Node=%s VDisk=%s", ccp->addr, ccp->port,
                 log_printable(node).c_str(), log_printable(vdisk).c_str());
      send_vdisk_deleted(node, vdisk, buf, buflen, so);
      return 0;
  }
  return 0;
}

// Goes from node to vdisk in two locked steps, and a failure in either ends it with nothing sent.
// The node's lock is released before the vdisk's is taken, so the two are not held together.
void send_single_vdisk_ping(const char* nodeuuid, const char* vdiskuuid, unsigned char* buf,
                            size_t size, int so) {
  StoreLock lock;
  Node* node = lock_local_node(nodeuuid, &lock);
  if (node == nullptr) return;
  bool loaded = NodeLoad(node) == 0 &&
                NodeLoad_DSMember(node->nodeuuid, node->dsuuid, sizeof(node->dsuuid)) == 0 &&
                NodeLoad_VDisks(node->nodeid, &node->vdisks) == 0;
  lock.unlock();
  if (!loaded) return;

  // The search needs the tree that NodeLoad_VDisks has just filled; a vdisk that is not in it gets
  // no message.
  VDisk* vdisk = VDiskTreeFind(node->vdisks, vdiskuuid);
  if (vdisk == nullptr) return;
  lock = StoreLock::vdisk(vdisk);
  if (!lock.held()) return;
  int rc = VDiskLoad(node, vdisk);
  lock.unlock();
  if (rc < 0) return;

  size_t len = 0;
  if (build_single_vdisk_ping(node, vdisk, buf, size, &len) < 0) {
    log_error("Oversized SINGLE_VDISK_PING from Node %s VDisk %s", node->nodeuuid,
              log_printable(vdiskuuid).c_str());
    return;
  }
  log_info("Send SINGLE_VDISK_PING %zuB from Node %s VDisk %s", len, node->nodeuuid,
           log_printable(vdiskuuid).c_str());
  xmit_msg(buf, len, so, kStatsSvPing);
  // Gets the same buffer, so it must come after xmit_msg has sent the first message.
  send_aux_ping_msg(node, buf, size, so, __func__);
}

void send_ds_ping(const char* nodeuuid, unsigned char* buf, size_t size, int so) {
  StoreLock lock;
  Node* node = lock_local_node(nodeuuid, &lock);
  if (node == nullptr) return;
  if (NodeLoad(node) < 0) return;
  (void)NodeLoad_DSMember(node->nodeuuid, node->dsuuid, sizeof(node->dsuuid));
  lock.unlock();

  // A node without a datastore skips the load and still sends its ping; one whose datastore fails
  // to load sends none.
  if (node->dsuuid[0] != '\0' && !load_datastore(node)) return;
  (void)send_ds_ping_msg(node, buf, size, so, __func__);
}

// Only the node is looked up. The vdisk's text goes into the message as the client gave it, so the
// vdisk need not exist in the store any more.
void send_vdisk_deleted(const char* nodeuuid, const char* vdiskuuid, unsigned char* buf,
                        size_t size, int so) {
  StoreLock lock;
  Node* node = lock_local_node(nodeuuid, &lock);
  if (node == nullptr) return;
  int rc = NodeLoad(node);
  lock.unlock();
  if (rc < 0) return;

  size_t len = 0;
  if (build_vdisk_deleted(node, vdiskuuid, buf, size, &len) < 0) {
    log_error("Oversized VDISK_DELETED from Node %s VDisk %s", node->nodeuuid,
              log_printable(vdiskuuid).c_str());
    return;
  }
  log_info("Send VDISK_DELETED %zuB from Node %s VDisk %s", len, node->nodeuuid,
           log_printable(vdiskuuid).c_str());
  xmit_msg(buf, len, so, kStatsVDiskDeleted);
  send_aux_ping_msg(node, buf, size, so, __func__);
}
