#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "invariant.hpp"

// Cluster messages travel exactly as these records lie in memory on the
// little-endian hosts of the cluster; only mshipgencnt is big-endian.
static_assert(std::endian::native == std::endian::little, "wire records assume little-endian");

// Message type codes.
enum : uint8_t {
  PING = 4,
  DS_PING = 16,
  HEARTBEAT = 32,
  SINGLE_VDISK_PING = 33,
  VDISK_DELETED = 34,
  AUX_PING = 35,
};

constexpr size_t kMsgBufSize = 65536;  // every message is built and received in one
constexpr size_t kUuidLen = 14;        // datastore and vdisk uuids on the wire

struct __attribute__((packed)) Revision {
  uint32_t freespace;
  uint32_t utilization;
  char rev[24];
};

struct __attribute__((packed)) Hdr {
  uint8_t major;
  uint8_t minor;
  uint8_t type;
  uint8_t nodestatus;
  uint32_t uid;
  char vendor[32];
  char model[32];
  Revision revision;
  char serial[64];
  char hbtl[32];
  uint32_t size;
  uint8_t performance;
  uint16_t hostid;
};

struct __attribute__((packed)) DatastoreEntry {
  char uuid[kUuidLen];
  char name[32];
  char description[32];
  uint32_t sector_size;
  uint16_t replicas;
  uint16_t stripes;
  uint8_t overcommit;
};

struct __attribute__((packed)) AuxPingData {
  uint32_t length;
  uint32_t allocatedspace;
  uint32_t curvdisks;
  uint32_t curvdisksforctrl;
  uint32_t maxvdisksforctrl;
  uint32_t memtotal;
  uint32_t memavail;
};

struct __attribute__((packed)) VDiskName {
  char old_mshipgencnt[2];  // count modulo 100 as two ASCII digits
  char name[28];
  uint16_t mshipgencnt;  // big-endian
};

struct __attribute__((packed)) SnapTime {
  uint8_t y;
  uint8_t m;
  uint16_t d;
  uint8_t H;
  uint8_t M;
  uint8_t S;
  char parent[kUuidLen];
};

union __attribute__((packed)) VDiskDescription {
  char descr[32];
  SnapTime snap;
};

struct __attribute__((packed)) VDiskEntry {
  uint32_t transaction_id;
  char uuid[kUuidLen];
  VDiskName name;
  uint32_t sector_size;
  uint64_t numkeys;
  uint64_t sectors;
  uint64_t seqno;
  VDiskDescription description;
  uint8_t status;
  uint16_t port;
  uint16_t replicas;
  uint8_t st_mem;
  uint8_t st_mems;
  uint16_t st_size;
  uint16_t snapshot;
  uint16_t members;
  uint16_t frontends;
};

struct __attribute__((packed)) MemberEntry {
  uint32_t node;
};

// An IPv4 address as a number whose most significant byte is the first octet.
struct __attribute__((packed)) FrontendEntry {
  uint32_t node;
};

struct __attribute__((packed)) VDiskDeleteEntry {
  uint32_t node;
  char uuid[kUuidLen];
};

static_assert(sizeof(Hdr) == 207);
static_assert(offsetof(Hdr, major) == 0 && offsetof(Hdr, minor) == 1);
static_assert(offsetof(Hdr, type) == 2 && offsetof(Hdr, nodestatus) == 3);
static_assert(offsetof(Hdr, uid) == 4 && offsetof(Hdr, vendor) == 8);
static_assert(offsetof(Hdr, model) == 40 && offsetof(Hdr, revision) == 72);
static_assert(offsetof(Hdr, revision) + offsetof(Revision, freespace) == 72);
static_assert(offsetof(Hdr, revision) + offsetof(Revision, utilization) == 76);
static_assert(offsetof(Hdr, revision) + offsetof(Revision, rev) == 80);
static_assert(offsetof(Hdr, serial) == 104 && offsetof(Hdr, hbtl) == 168);
static_assert(offsetof(Hdr, size) == 200 && offsetof(Hdr, performance) == 204);
static_assert(offsetof(Hdr, hostid) == 205);

static_assert(sizeof(DatastoreEntry) == 87 && offsetof(DatastoreEntry, uuid) == 0);
static_assert(offsetof(DatastoreEntry, name) == 14 && offsetof(DatastoreEntry, description) == 46);
static_assert(offsetof(DatastoreEntry, sector_size) == 78);
static_assert(offsetof(DatastoreEntry, replicas) == 82 && offsetof(DatastoreEntry, stripes) == 84);
static_assert(offsetof(DatastoreEntry, overcommit) == 86);

static_assert(sizeof(AuxPingData) == 28);
static_assert(offsetof(AuxPingData, length) == 0 && offsetof(AuxPingData, allocatedspace) == 4);
static_assert(offsetof(AuxPingData, curvdisks) == 8 &&
              offsetof(AuxPingData, curvdisksforctrl) == 12);
static_assert(offsetof(AuxPingData, maxvdisksforctrl) == 16 &&
              offsetof(AuxPingData, memtotal) == 20);
static_assert(offsetof(AuxPingData, memavail) == 24);

static_assert(sizeof(VDiskEntry) == 125 && offsetof(VDiskEntry, transaction_id) == 0);
static_assert(offsetof(VDiskEntry, uuid) == 4 && offsetof(VDiskEntry, name) == 18);
static_assert(offsetof(VDiskEntry, name) + offsetof(VDiskName, old_mshipgencnt) == 18);
static_assert(offsetof(VDiskEntry, name) + offsetof(VDiskName, name) == 20);
static_assert(offsetof(VDiskEntry, name) + offsetof(VDiskName, mshipgencnt) == 48);
static_assert(offsetof(VDiskEntry, sector_size) == 50 && offsetof(VDiskEntry, numkeys) == 54);
static_assert(offsetof(VDiskEntry, sectors) == 62 && offsetof(VDiskEntry, seqno) == 70);
static_assert(offsetof(VDiskEntry, description) == 78 && offsetof(VDiskEntry, status) == 110);
static_assert(offsetof(VDiskEntry, port) == 111 && offsetof(VDiskEntry, replicas) == 113);
static_assert(offsetof(VDiskEntry, st_mem) == 115 && offsetof(VDiskEntry, st_mems) == 116);
static_assert(offsetof(VDiskEntry, st_size) == 117 && offsetof(VDiskEntry, snapshot) == 119);
static_assert(offsetof(VDiskEntry, members) == 121 && offsetof(VDiskEntry, frontends) == 123);
static_assert(offsetof(VDiskEntry, description) + offsetof(SnapTime, y) == 78);
static_assert(offsetof(VDiskEntry, description) + offsetof(SnapTime, m) == 79);
static_assert(offsetof(VDiskEntry, description) + offsetof(SnapTime, d) == 80);
static_assert(offsetof(VDiskEntry, description) + offsetof(SnapTime, H) == 82);
static_assert(offsetof(VDiskEntry, description) + offsetof(SnapTime, M) == 83);
static_assert(offsetof(VDiskEntry, description) + offsetof(SnapTime, S) == 84);
static_assert(offsetof(VDiskEntry, description) + offsetof(SnapTime, parent) == 85);

static_assert(sizeof(VDiskDescription) == 32);

static_assert(sizeof(MemberEntry) == 4 && offsetof(MemberEntry, node) == 0);
static_assert(sizeof(FrontendEntry) == 4 && offsetof(FrontendEntry, node) == 0);
static_assert(sizeof(VDiskDeleteEntry) == 18 && offsetof(VDiskDeleteEntry, node) == 0);
static_assert(offsetof(VDiskDeleteEntry, uuid) == 4);

// Message lengths.
constexpr size_t kHdrLen = sizeof(Hdr);                                   // 207
constexpr size_t kDsPingLen = kHdrLen + sizeof(DatastoreEntry);           // 294
constexpr size_t kAuxPingDataOffset = kHdrLen + 1;                        // 208
constexpr size_t kAuxPingLen = kAuxPingDataOffset + sizeof(AuxPingData);  // 236
constexpr size_t kVDiskDeletedLen = kHdrLen + sizeof(VDiskDeleteEntry);   // 225

// Name of hdr.type; "UNKNOWN" above 35.
extern const char* const Msg_Types[36];
const char* msg_type(const Hdr* hdr);

// Field-by-field debug dumps.
void hdr_dump(const Hdr* hdr);
void dse_dump(const DatastoreEntry* dse);
void vde_dump(const VDiskEntry* vde);
void mbe_dump(const MemberEntry* mbe);
void fee_dump(const FrontendEntry* fee);

// The membership generation count travels big-endian; these convert.
uint16_t vde_mshipgencnt(const VDiskEntry* vde);
void vde_set_mshipgencnt(VDiskEntry* vde, uint16_t count);

// An IPv4 address held as a number (first octet most significant, as in
// FrontendEntry.node or Hdr.size) as dotted text; `dst` should hold 16 bytes.
// nullptr with errno set when it cannot be formatted.
const char* addr_ntop(uint32_t number, char* dst, socklen_t size);

// ---------------------------------------------------------------------------
// Framing of received datagrams. These functions look only at the bytes they
// are given and never read outside [buf, buf + len): a datagram can be
// malformed in any way. frame_datagram gives the verdict on the whole
// datagram, which decides how it is handled; the vdisk groups of a PING are
// not judged there but walked where they are applied, one by one and in
// order, with vdisk_group_next, and each record is read with wire_read.

// What the framing rules make of a whole datagram.
enum class FrameVerdict : uint8_t {
  kTooShort,              // under 207 bytes: not even a header ("Malformed packet? #1")
  kHeartbeat,             // bytes after the header are ignored
  kDsPingNoDatastore,     // DS_PING under 294 bytes: the node is in no datastore
  kDsPingDatastore,       // DS_PING with its DatastoreEntry at 207
  kAuxPingTooShort,       // AUX_PING under 236 bytes
  kAuxPing,               // AUX_PING with its AuxPingData at 208
  kVDiskDeletedTooShort,  // VDISK_DELETED under 225 bytes ("Malformed packet? #4")
  kVDiskDeleted,          // VDISK_DELETED with its VDiskDeleteEntry at 207
  kVDiskGroups,           // PING or SINGLE_VDISK_PING: its groups follow the header
  kUnknownType,           // any other type code
};

// Which entries of a vdisk group run past the end of the datagram.
enum class GroupCut : uint8_t { kNone, kMembers, kFrontends };

// One vdisk group of a PING or SINGLE_VDISK_PING as offsets into the datagram.
// The VDiskEntry always lies wholly inside; so do the first members_inside
// member entries and the first frontends_inside frontend entries.
struct VDiskGroup {
  size_t index = 0;               // 0 for the group right after the header
  size_t vde_offset = 0;          // its VDiskEntry
  size_t members_offset = 0;      // its first MemberEntry
  size_t frontends_offset = 0;    // its first FrontendEntry, after every announced member
  size_t end = 0;                 // just after its last frontend entry; past len when cut
  uint16_t members = 0;           // member entries the VDiskEntry announces
  uint16_t frontends = 0;         // frontend entries it announces
  uint16_t members_inside = 0;    // announced member entries wholly inside
  uint16_t frontends_inside = 0;  // announced frontend entries wholly inside
  GroupCut cut = GroupCut::kNone;
};

// Cursor over the vdisk groups of one datagram; start from a fresh one.
struct VDiskGroupWalk {
  size_t offset = kHdrLen;  // where the next group would start
  size_t index = 0;         // index of the next group
  bool done = false;        // a group was cut, or fewer than 125 bytes were left
};

// Yields the groups in datagram order: true with *group filled, false when
// the walk is over. A cut group (group->cut != kNone) is the last one
// yielded; fewer than 125 bytes left after a whole group are ignored.
[[nodiscard]] bool vdisk_group_next(const unsigned char* buf, size_t len, VDiskGroupWalk* walk,
                                    VDiskGroup* group);

// The framing rules applied to a whole datagram.
[[nodiscard]] FrameVerdict frame_datagram(const unsigned char* buf, size_t len);

// Copies the record at `offset` out of a datagram (which need not be
// aligned). The caller has shown through the framing that it lies inside.
template <typename Record>
Record wire_read(const unsigned char* buf, size_t len, size_t offset) {
  PELLD_ASSERT(offset <= len && len - offset >= sizeof(Record));
  Record record;
  memcpy(&record, buf + offset, sizeof(record));
  return record;
}

// UDP socket and multicast.
[[nodiscard]] int get_interface_addr(const char* interface, struct sockaddr_in* if_addr);
// rcvbuf_kb > 0 asks for that receive buffer (0 keeps the system's default).
// The socket reports the kernel's drop count with each datagram (SO_RXQ_OVFL).
[[nodiscard]] int open_socket(const struct sockaddr_in* bind_addr, int rcvbuf_kb);
// A socket's buffer size (SO_RCVBUF or SO_SNDBUF) as granted; -1 when unreadable.
int socket_buffer_size(int so, int option);
[[nodiscard]] int set_mcast_socket(int so, const struct sockaddr_in* if_addr);
[[nodiscard]] int add_mcast_membership(int so, const char* mcast_addr,
                                       const struct sockaddr_in* if_addr);
