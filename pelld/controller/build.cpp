// Laying out outgoing messages in the loop's one buffer.

#include <algorithm>
#include <cstring>

#include "auth.hpp"
#include "controller_internal.hpp"
#include "syslog.hpp"

namespace {

// Appends records at increasing offsets, refusing any that would pass the
// buffer's end less the room the authentication trailer needs.
class MessageBuilder {
 public:
  // Holds back the trailer's room from the records. The std::min stops the subtraction at 0: with
  // a buffer of 64 bytes and a reserve of 100, size_ is 0 rather than a huge wrapped number, and
  // no record fits.
  MessageBuilder(unsigned char* buf, size_t size)
      : buf_(buf), buf_size_(size), size_(size - std::min(size, auth_reserve())) {}

  // Compares with the room left instead of adding to end_, so a large count cannot overflow a sum.
  bool fits(size_t bytes) const { return bytes <= size_ - end_; }
  template <typename Record>
  bool append(const Record& record) {
    // A refused record changes neither the buffer nor end_.
    if (!fits(sizeof(Record))) return false;
    memcpy(buf_ + end_, &record, sizeof(Record));
    end_ += sizeof(Record);
    return true;
  }
  // Skipped bytes keep the zeros that start_message wrote.
  void skip(size_t bytes) { end_ += bytes; }
  size_t end() const { return end_; }
  // The length to send, with the trailer when messages are signed.
  int finish(size_t* len) { return auth_seal(buf_, end_, buf_size_, len); }

 private:
  unsigned char* buf_;
  // The full size goes to auth_seal, which may use the room held back; size_ is the lower limit
  // that records obey.
  size_t buf_size_;
  size_t size_;
  size_t end_ = 0;
};

// Zeroes the whole buffer and starts the message with the node's header.
MessageBuilder start_message(const Node* node, uint8_t type, unsigned char* buf, size_t size) {
  // Every message reuses the same buffer, so without this a skipped byte could carry data from an
  // earlier one.
  memset(buf, 0, size);
  MessageBuilder b(buf, size);
  // Works on a copy, so setting the type leaves the node's own header alone.
  Hdr hdr = node->hdr;
  hdr.type = type;
  b.append(hdr);
  return b;
}

const char* vdisk_kind(const VDisk& vdisk) {
  return vdisk.vde.snapshot == 0 ? "Plain" : "Snapshot";
}

// The member and frontend entries that follow a vdisk's entry. `op` names
// the builder in the debug lines.
bool append_members_and_frontends(const char* op, MessageBuilder& b, const VDisk& vdisk) {
  // On false some entries may already be in the buffer; the builders then return -1 without
  // sealing, so no length is given for the partial message.
  const char* kind = vdisk_kind(vdisk);
  for (const Member& m : vdisk.members) {
    if (!b.append(MemberEntry{m.mbe.node})) return false;
    log_debug_as(op, "APPEND %s Member entry %zu bytes", kind, sizeof(MemberEntry));
  }
  for (const Frontend& f : vdisk.frontends) {
    if (!b.append(FrontendEntry{f.fee.node})) return false;
    log_debug_as(op, "APPEND %s Frontend entry %zu bytes", kind, sizeof(FrontendEntry));
  }
  return true;
}

}  // namespace

int build_ds_ping(const Node* node, unsigned char* buf, size_t size, size_t* len) {
  MessageBuilder b = start_message(node, DS_PING, buf, size);
  log_debug("APPEND Datastore Ping header %zu bytes", sizeof(Hdr));
  // A node with an empty datastore uuid still gets a message, made of the header alone.
  if (node->dsuuid[0] != '\0') {
    if (!b.append(node->dse)) return -1;
    log_debug("APPEND Datastore Ping entry %zu bytes", sizeof(DatastoreEntry));
  }
  return b.finish(len);
}

int build_aux_ping(const Node* node, unsigned char* buf, size_t size, size_t* len) {
  MessageBuilder b = start_message(node, AUX_PING, buf, size);
  b.skip(1);  // the zero byte between header and data
  log_debug("APPEND Node Ping header %zu bytes", kAuxPingDataOffset);
  // The length is filled in on a copy, since the node is const here.
  AuxPingData aux = node->aux;
  aux.length = sizeof(AuxPingData);
  if (!b.append(aux)) return -1;
  log_debug("APPEND Node Ping data %zu bytes", sizeof(AuxPingData));
  return b.finish(len);
}

// The header is the whole message, so the type and the node's identity are all that a receiver
// gets.
int build_heartbeat(const Node* node, unsigned char* buf, size_t size, size_t* len) {
  MessageBuilder b = start_message(node, HEARTBEAT, buf, size);
  log_debug("APPEND Node Heartbeat header %zu bytes", sizeof(Hdr));
  return b.finish(len);
}

int build_vdisk_ping(const Node* node, unsigned char* buf, size_t size, size_t* len) {
  MessageBuilder b = start_message(node, PING, buf, size);
  log_debug("APPEND VDisk Ping header %zu bytes", sizeof(Hdr));
  // Plain vdisks first, then snapshots, each set in uuid order.
  for (bool snapshots : {false, true}) {
    // Walks the whole map once per kind. With plain A, snapshot B and plain C the entries go out
    // as A, C, B, each followed directly by its own members and frontends.
    for (const auto& [uuid, vdisk] : node->vdisks) {
      if ((vdisk.vde.snapshot != 0) != snapshots) continue;
      // One entry too many fails the whole ping; it is neither shortened nor split.
      if (!b.append(vdisk.vde)) return -1;
      log_debug("APPEND %s VDisk entry %zu bytes", vdisk_kind(vdisk), sizeof(VDiskEntry));
      if (!append_members_and_frontends(__func__, b, vdisk)) return -1;
    }
  }
  return b.finish(len);
}

// Uses the same order of entries as build_vdisk_ping, for the one vdisk given, which is not looked
// up in the node.
int build_single_vdisk_ping(const Node* node, const VDisk* vdisk, unsigned char* buf, size_t size,
                            size_t* len) {
  MessageBuilder b = start_message(node, SINGLE_VDISK_PING, buf, size);
  log_debug("APPEND Single VDisk Ping header %zu bytes", sizeof(Hdr));
  if (!b.append(vdisk->vde)) return -1;
  log_debug("APPEND Single %s VDisk entry %zu bytes", vdisk_kind(*vdisk), sizeof(VDiskEntry));
  if (!append_members_and_frontends(__func__, b, *vdisk)) return -1;
  return b.finish(len);
}

int build_vdisk_deleted(const Node* node, const char* vdiskuuid, unsigned char* buf, size_t size,
                        size_t* len) {
  MessageBuilder b = start_message(node, VDISK_DELETED, buf, size);
  log_debug("APPEND VDisk Deleted header %zu bytes", sizeof(Hdr));
  size_t uuid_len = strlen(vdiskuuid);
  // An overlong uuid is refused rather than cut, as a shortened one would name something else.
  // Exactly kUuidLen characters are accepted.
  if (uuid_len > kUuidLen) return -1;
  VDiskDeleteEntry entry = {};
  entry.node = node->hdr.uid;
  // Copies no terminating null; a shorter uuid is followed by zeros from the initializer.
  memcpy(entry.uuid, vdiskuuid, uuid_len);
  if (!b.append(entry)) return -1;
  log_debug("APPEND VDisk Deleted entry %zu bytes", sizeof(VDiskDeleteEntry));
  return b.finish(len);
}
