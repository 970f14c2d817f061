// Mirroring one received datagram into the store. Every line here carries
// the loop's name.

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "auth.hpp"
#include "config.hpp"
#include "controller_internal.hpp"
#include "invariant.hpp"
#include "metrics.hpp"
#include "store_lock.hpp"
#include "syslog.hpp"

namespace {

constexpr const char* kOp = "controller_thread_loop";

struct Datagram {
  const unsigned char* buf;
  size_t len;
  Hdr hdr;
  const char* addr;      // source address text
  FrameVerdict verdict;  // what the framing rules make of it
  const struct sockaddr_in& from;
};

// A datagram from `addr` that breaks the framing rules: its line, bounded per
// statistics period with the others of its kind, and its count. Said once per
// datagram.
void log_malformed(const char* line, const char* addr, const struct sockaddr_in& from) {
  PELLD_LOG_AS(remote_line_priority(RemoteLine::kMalformed, LOG_ERR, addr, ntohs(from.sin_port)),
               kOp, "%s", line);
  count_dropped(DropReason::kFraming);
}

// A lock not had in time (or refused) drops what the datagram would have
// changed under it: said at warn, not only by the lock's notice.
bool locked(const StoreLock& lock, const Hdr& hdr) {
  if (lock.held()) return true;
  log_warn_as(kOp, "Dropped %s update from node %u: lock not taken", msg_type(&hdr), hdr.uid);
  return false;
}

// NodeCreate under the sender's node lock; false when it did not apply.
// With `recorded`, also what the node's datastoremember holds then ("" for
// none or unreadable).
bool refresh_node(const Datagram& d, char (*recorded)[16] = nullptr) {
  StoreLock lock = StoreLock::node(d.hdr.uid);
  if (!locked(lock, d.hdr)) return false;
  int rc = NodeCreate(&d.hdr, d.addr);
  if (rc == 0 && recorded != nullptr && node_datastore_recorded(d.hdr.uid, *recorded) <= 0)
    (*recorded)[0] = '\0';
  return rc == 0;
}

void on_heartbeat(const Datagram& d) {
  StoreLock lock = StoreLock::node(d.hdr.uid);
  if (!locked(lock, d.hdr)) return;
  (void)NodeUpdate_HEARTBEAT(&d.hdr);
}

void on_aux_ping(const Datagram& d) {
  if (d.verdict == FrameVerdict::kAuxPingTooShort) {
    log_malformed("Malformed Node Ping?", d.addr, d.from);
    return;
  }
  StoreLock lock = StoreLock::node(d.hdr.uid);
  if (!locked(lock, d.hdr)) return;
  if (NodeCreate(&d.hdr, d.addr) == 0) {
    AuxPingData aux = wire_read<AuxPingData>(d.buf, d.len, kAuxPingDataOffset);
    (void)NodeUpdate_AuxPing(&d.hdr, &aux);
  }
}

// The node announces no datastore: take it out of the one the store links.
// False when it may still be linked there (a lock not had, a failure).
bool leave_datastore(const Hdr& hdr) {
  char nodeuuid[16];
  int n = snprintf(nodeuuid, sizeof(nodeuuid), "%u", hdr.uid);
  PELLD_ASSERT(n >= 1 && n <= 15);
  char dsuuid[16] = {};
  StoreLock lock = StoreLock::node(hdr.uid);
  if (!locked(lock, hdr)) return false;
  int rc = NodeLoad_DSMember(nodeuuid, dsuuid, sizeof(dsuuid));
  lock.unlock();
  if (rc < 0) return true;  // in none
  if (dsuuid[0] != '\0') {
    lock = StoreLock::datastore(dsuuid);
    if (!locked(lock, hdr)) return false;
    rc = DatastoreUpdate_UnrefNode(dsuuid, nodeuuid);
    lock.unlock();
    if (rc < 0) return false;
  }
  lock = StoreLock::node(hdr.uid);
  if (!locked(lock, hdr)) return false;
  return NodeUpdate_UnrefDatastore(&hdr) == 0;
}

// A node that moves announces no datastore, then the new one. When the first
// was lost the store still links the node from the old one: it leaves that
// first, and when leaving fails it joins nothing (its next DS_PING retries).
void join_datastore(const Datagram& d, const char* recorded) {
  DatastoreEntry dse = wire_read<DatastoreEntry>(d.buf, d.len, kHdrLen);
  dse_dump(&dse);
  char dsuuid[16];
  dse_uuid_text(&dse, dsuuid);
  // An unusable new uuid is refused below, before anything changes; an
  // unusable recorded one names no datastore to leave, and is overwritten.
  const bool moved =
      uuid_is_safe(recorded) && uuid_is_safe(dsuuid) && strcmp(recorded, dsuuid) != 0;
  if (moved && !leave_datastore(d.hdr)) return;
  StoreLock lock = StoreLock::datastore(&dse);
  if (!locked(lock, d.hdr)) return;
  int rc = DatastoreCreate(&d.hdr, &dse);
  lock.unlock();
  if (rc < 0) return;
  lock = StoreLock::node(d.hdr.uid);
  if (!locked(lock, d.hdr)) return;
  (void)NodeUpdate_RefDatastore(&d.hdr, &dse);
}

void on_ds_ping(const Datagram& d) {
  if (d.verdict != FrameVerdict::kDsPingDatastore) {
    if (refresh_node(d)) (void)leave_datastore(d.hdr);
    return;
  }
  char recorded[16] = {};
  if (refresh_node(d, &recorded)) join_datastore(d, recorded);
}

// Takes the sender's membership away from a vdisk the store holds. One the
// store no longer holds (a PING that left it out came first) is ignored.
void drop_membership(const Hdr& hdr, VDisk* vdisk) {
  StoreLock lock = StoreLock::vdisk(vdisk);
  if (!locked(lock, hdr)) return;
  if (vdisk_load_if_present(vdisk) == 0) (void)VDiskGone(&hdr, vdisk);
}

void on_vdisk_deleted(const Datagram& d) {
  if (!refresh_node(d)) return;
  if (d.verdict == FrameVerdict::kVDiskDeletedTooShort) {
    log_malformed("Malformed packet? #4", d.addr, d.from);
    return;
  }
  VDiskDeleteEntry entry = wire_read<VDiskDeleteEntry>(d.buf, d.len, kHdrLen);
  if (entry.node != d.hdr.uid)
    log_error_as(kOp, "HASHREQ_VDISK_DELETED %u != %u, using %u", d.hdr.uid, entry.node, d.hdr.uid);
  VDisk vdisk;
  memcpy(vdisk.vde.uuid, entry.uuid, kUuidLen);
  if (VDiskInit(&vdisk, nullptr) < 0) return;
  drop_membership(d.hdr, &vdisk);
}

// Builds the record of one vdisk group with its members and frontends;
// false when the group is malformed (logged).
bool read_group(const Datagram& d, const VDiskGroup& g, VDisk* vdisk) {
  VDiskEntry vde = wire_read<VDiskEntry>(d.buf, d.len, g.vde_offset);
  vde_dump(&vde);
  if (VDiskInit(vdisk, &vde) < 0) return false;
  for (uint16_t i = 0; i < g.members; i++) {
    if (i >= g.members_inside) {
      log_malformed("Malformed packet? #2", d.addr, d.from);
      return false;
    }
    MemberEntry mbe = wire_read<MemberEntry>(d.buf, d.len, g.members_offset + 4u * i);
    mbe_dump(&mbe);
    MemberInit(&vdisk->members.emplace_back(), &mbe);
  }
  for (uint16_t i = 0; i < g.frontends; i++) {
    if (i >= g.frontends_inside) {
      log_malformed("Malformed packet? #3", d.addr, d.from);
      return false;
    }
    Frontend fe;
    fe.fee = wire_read<FrontendEntry>(d.buf, d.len, g.frontends_offset + 4u * i);
    fee_dump(&fe.fee);
    if (addr_ntop(fe.fee.node, fe.ipaddr, sizeof(fe.ipaddr)) == nullptr) {
      log_error_as(kOp, "inet_ntop(): %s", strerror(errno));
      log_malformed("Malformed packet? #3", d.addr, d.from);
      return false;
    }
    vdisk->frontends.push_back(fe);
  }
  return true;
}

// Applies one vdisk entry under its lock, then links a snapshot into its
// parent under the parent's lock.
bool apply_vdisk(const Datagram& d, VDisk* vdisk) {
  const Hdr& hdr = d.hdr;
  StoreLock lock = StoreLock::vdisk(vdisk);
  if (!locked(lock, hdr)) return false;
  int rc = VDiskCreate(&hdr, vdisk);
  lock.unlock();
  local_members_kept(hdr, *vdisk, d.from, d.addr);
  if (rc < 0) return false;
  if (vdisk->vde.snapshot == 0 || vdisk->vde.transaction_id != 0) return true;
  lock = StoreLock::parent(vdisk);
  if (!locked(lock, hdr)) return false;
  return ParentUpdate_RefSnapshot(vdisk) == 0;
}

// Every vdisk the store lists for the sender but the PING no longer carries
// loses the sender as a member.
void drop_stale_vdisks(const Hdr& hdr, const VDiskTree& vdt) {
  VDiskTree oldvdt;
  StoreLock lock = StoreLock::node(hdr.uid);
  if (!locked(lock, hdr)) return;
  int rc = NodeLoad_VDisks(hdr.uid, &oldvdt);
  lock.unlock();
  if (rc < 0) return;
  for (auto& [uuid, vdisk] : oldvdt) {
    if (vdt.count(uuid) != 0) continue;
    log_notice_as(kOp, "Stale VDisk %s of member %u", vdisk.vdiskuuid, hdr.uid);
    drop_membership(hdr, &vdisk);
  }
}

void on_vdisk_ping(const Datagram& d, VDiskTree* vdt) {
  if (!refresh_node(d)) return;
  int failed = 0;
  VDiskGroupWalk walk;
  VDiskGroup group;
  while (vdisk_group_next(d.buf, d.len, &walk, &group)) {
    VDisk vdisk;
    if (!read_group(d, group, &vdisk)) return;  // no stale check after a malformed group
    const bool applied = apply_vdisk(d, &vdisk);
    count_vdisk_group(applied);
    if (!applied) {
      failed++;
      continue;
    }
    std::string uuid = vdisk.vdiskuuid;
    if (VDiskTreeInsert(*vdt, std::move(vdisk)) != nullptr) {
      // Applied already; only the stale check must not trust this message.
      log_error_as(kOp, "Duplicate VDisk Entry %s", uuid.c_str());
      failed++;
    }
  }
  if (d.hdr.type == SINGLE_VDISK_PING || failed != 0) return;
  drop_stale_vdisks(d.hdr, *vdt);
}

int stats_kind(uint8_t type) {
  switch (type) {
    case PING:
      return kStatsPing;
    case DS_PING:
      return kStatsDsPing;
    case AUX_PING:
      return kStatsAuxPing;
    case SINGLE_VDISK_PING:
      return kStatsSvPing;
    case VDISK_DELETED:
      return kStatsVDiskDeleted;
    case HEARTBEAT:
      return kStatsHeartbeat;
    default:
      return kStatsUnknown;
  }
}

// The framing verdict decides which handler applies the datagram.
void dispatch(const Datagram& d, VDiskTree* vdt) {
  PELLD_ASSERT(d.verdict != FrameVerdict::kTooShort);
  switch (d.verdict) {
    case FrameVerdict::kHeartbeat:
      on_heartbeat(d);
      break;
    case FrameVerdict::kAuxPingTooShort:
    case FrameVerdict::kAuxPing:
      on_aux_ping(d);
      break;
    case FrameVerdict::kDsPingNoDatastore:
    case FrameVerdict::kDsPingDatastore:
      on_ds_ping(d);
      break;
    case FrameVerdict::kVDiskDeletedTooShort:
    case FrameVerdict::kVDiskDeleted:
      on_vdisk_deleted(d);
      break;
    case FrameVerdict::kVDiskGroups:
      on_vdisk_ping(d, vdt);
      vdt->clear();
      break;
    case FrameVerdict::kUnknownType:
      PELLD_LOG_AS(
          remote_line_priority(RemoteLine::kUnknownType, LOG_ERR, d.addr, ntohs(d.from.sin_port)),
          kOp, "Received unknown header type %u", d.hdr.type);
      hdr_dump(&d.hdr);
      break;
    case FrameVerdict::kTooShort:  // refused before it was counted
      break;
  }
}

// One datagram with its source; the kernel's drop count that comes with it
// goes to the counters.
ssize_t receive_one(int so, unsigned char* buf, struct sockaddr_in* from) {
  *from = {};
  struct iovec iov = {buf, kMsgBufSize};
  alignas(struct cmsghdr) unsigned char control[CMSG_SPACE(sizeof(uint32_t))];
  struct msghdr msg = {};
  msg.msg_name = from;
  msg.msg_namelen = sizeof(*from);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t len = recvmsg(so, &msg, 0);
  if (len < 0) return len;
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_RXQ_OVFL) continue;
    uint32_t total;
    memcpy(&total, CMSG_DATA(c), sizeof(total));
    count_kernel_drops(total);
  }
  return len;
}

}  // namespace

Received handle_datagram(unsigned char* buf, int so, VDiskTree* vdt) {
  PELLD_ASSERT(vdt->empty());
  struct sockaddr_in from;
  ssize_t len;
  do {
    len = receive_one(so, buf, &from);
  } while (len < 0 && errno == EINTR);
  if (len < 0) {
    log_error_as(kOp, "recvfrom(): %s", strerror(errno));
    return Received::kFailed;
  }
  return apply_datagram(buf, len, from, vdt);
}

Received apply_datagram(unsigned char* buf, ssize_t len, const struct sockaddr_in& from,
                        VDiskTree* vdt) {
  PELLD_ASSERT(vdt->empty());
  char addr[16];
  if (inet_ntop(AF_INET, &from.sin_addr, addr, sizeof(addr)) == nullptr) {
    log_error_as(kOp, "inet_ntop(): %s", strerror(errno));
    return Received::kSkipped;
  }
  // In unicast mode only the listed peers may write into the store.
  if (cfg_unicast_mode && !unicast_host_listed(from.sin_addr)) {
    PELLD_LOG_AS(
        remote_line_priority(RemoteLine::kUnlistedHost, LOG_WARNING, addr, ntohs(from.sin_port)),
        kOp, "Dropped datagram from unlisted host %s:%d", addr, ntohs(from.sin_port));
    count_dropped(DropReason::kUnlistedHost);
    return Received::kSkipped;
  }
  // A checked trailer is cut off: only what it vouches for is applied.
  size_t body_len = static_cast<size_t>(len);
  if (!auth_accept(buf, &body_len, from)) return Received::kSkipped;
  const FrameVerdict verdict = frame_datagram(buf, body_len);
  if (verdict == FrameVerdict::kTooShort) {
    log_malformed("Malformed packet? #1", addr, from);
    return Received::kSkipped;
  }
  log_debug_as(kOp, "recvfrom(%s:%d): %zd", addr, ntohs(from.sin_port), len);
  count_rx(kStatsAll);
  count_bytes_received(static_cast<size_t>(len));

  Datagram d = {buf, body_len, wire_read<Hdr>(buf, body_len, 0), addr, verdict, from};
  count_rx(stats_kind(d.hdr.type));
  // Only this host speaks for its own nodes.
  if (claims_local_node(d.hdr.uid, from, addr)) return Received::kHandled;
  node_heard(d.hdr.uid, addr, monotonic_ms());
  ApplyTimer apply_timer;
  FenceHoldWatch fence_hold(d.hdr.uid);
  dispatch(d, vdt);
  return Received::kHandled;
}
