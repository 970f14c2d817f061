#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "netlib.hpp"

// ---------------------------------------------------------------------------
// In-memory records. Texts are zero-terminated in 16-byte buffers (at most 15
// characters). Containers own their elements by value; lists keep the order in
// which elements were read from a message or the store.

struct Host {
  char ipaddr[16] = {};  // dotted quad as read from the peer list
  struct sockaddr_in sa = {};
};
using HostList = std::vector<Host>;

struct Member {
  MemberEntry mbe = {};  // node id in host order
  char uuid[16] = {};    // node id in decimal
};
using MemberList = std::vector<Member>;

struct Frontend {
  FrontendEntry fee = {};  // address as a number, first octet most significant
  char ipaddr[16] = {};
};
using FrontendList = std::vector<Frontend>;

struct VDisk {
  VDiskEntry vde = {};
  char vdiskuuid[16] = {};
  char parentuuid[16] = {};  // snapshots only
  MemberList members;
  int32_t members_count = 0;  // as loaded from the store
  FrontendList frontends;
  int32_t frontends_count = 0;
  // Local nodes that an update omitted from the stored member list and that
  // stayed members (see member_is_local).
  std::vector<uint32_t> kept_local;
};

// strcmp order on vdiskuuid.
int VDiskCompare(const VDisk& a, const VDisk& b);
struct VDiskUuidLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
// The vdisks of a node or of one message, keyed and walked in uuid order.
using VDiskTree = std::map<std::string, VDisk, VDiskUuidLess>;

// Inserts `vdisk` unless one with the same uuid is present; returns that
// present one (and leaves `vdisk` where it is), or nullptr after inserting.
VDisk* VDiskTreeInsert(VDiskTree& tree, VDisk&& vdisk);
VDisk* VDiskTreeFind(VDiskTree& tree, const char* vdiskuuid);

struct Node {
  Hdr hdr = {};
  DatastoreEntry dse = {};
  AuxPingData aux = {};
  char nodeuuid[16] = {};  // node id in decimal
  char dsuuid[16] = {};    // empty when in no datastore
  uint32_t nodeid = 0;
  VDiskTree vdisks;
};
using NodeList = std::vector<Node>;

// A uuid or node id text may name a directory or lock file only when it is a
// single path component: not empty, not "." or "..", no "/", and every byte
// printable ASCII (0x21 to 0x7e).
bool uuid_is_safe(const char* text);

// The datastore uuid of an entry as a terminated text (at most 14 characters).
void dse_uuid_text(const DatastoreEntry* dse, char (&text)[16]);

// Copies `entry` when given, then derives vdiskuuid (and parentuuid for a
// snapshot). -1 for an empty or unsafe uuid or parent uuid (unsafe non-empty
// texts are logged as "Unsafe uuid %s").
[[nodiscard]] int VDiskInit(VDisk* vdisk, const VDiskEntry* entry);
// Copies `entry` when given, then writes mbe.node in decimal into uuid.
void MemberInit(Member* member, const MemberEntry* entry);
// The first member with this node id, or nullptr.
const Member* MemberLookup(const MemberList& members, uint32_t node);

// This host's own nodes, as the loop loaded them. An update from another
// node never deletes a local node's member record or its link to a vdisk,
// nor takes it out of a vdisk's member list: those belong to this host's
// components, and the local node announces the list it reads.
void local_members_set(std::vector<uint32_t> nodeids);
bool member_is_local(uint32_t nodeid);

// ---------------------------------------------------------------------------
// The state store under cfg_work_directory. Every operation logs its own
// failure and returns a negative value; callers hold the object's lock.

// Lock files under /tmp; 0 when held, negative when not (the caller then
// neither works nor unlocks).
[[nodiscard]] int PathLock(const char* path, int timeout_ms);
void PathUnlock(const char* path);
// At start, with the pid the last daemon wrote into the pid file, when that
// process no longer exists: removes the lock files that still name it; for
// each vdisk whose lock it held, removes the vdisk when no node lists it
// (notice "Removing incomplete VDisk %s"), else makes the datastore's link
// back to it when the vdisk has a datastore link.
void clear_crash_leftovers(pid_t previous);
// Foreign lock files (and breaker files) removed since the start.
uint64_t foreign_locks_removed();
[[nodiscard]] int NodeLock(uint32_t nodeid);
void NodeUnlock(uint32_t nodeid);
[[nodiscard]] int NodeLockStr(const char* nodeuuid);
void NodeUnlockStr(const char* nodeuuid);
[[nodiscard]] int DatastoreLock(const DatastoreEntry* dse);
void DatastoreUnlock(const DatastoreEntry* dse);
[[nodiscard]] int DatastoreLockStr(const char* dsuuid);
void DatastoreUnlockStr(const char* dsuuid);
[[nodiscard]] int VDiskLock(const VDisk* vdisk);
void VDiskUnlock(const VDisk* vdisk);
[[nodiscard]] int ParentLock(const VDisk* vdisk);
void ParentUnlock(const VDisk* vdisk);

// Attribute files: one value and a newline per file.
int AttrStore(int dirfd, const char* key, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
[[nodiscard]] int StringLoad(int dirfd, const char* key, char* dst, size_t dst_len);
[[nodiscard]] int AttrLoad(int dirfd, const char* key, const char* fmt, ...)
    __attribute__((format(scanf, 3, 4)));
// The whole file into `buf`: its size, 0 for an empty file (buf untouched), or -1.
[[nodiscard]] ssize_t FileLoad(int fd, std::string& buf);

// Node/<id>
[[nodiscard]] int NodeCreate(const Hdr* hdr, const char* ipaddr);
[[nodiscard]] int NodeUpdate_AuxPing(const Hdr* hdr, const AuxPingData* aux);
[[nodiscard]] int NodeUpdate_HEARTBEAT(const Hdr* hdr);
[[nodiscard]] int NodeUpdate_RefDatastore(const Hdr* hdr, const DatastoreEntry* dse);
[[nodiscard]] int NodeUpdate_UnrefDatastore(const Hdr* hdr);
[[nodiscard]] int NodeLoad(Node* np);
[[nodiscard]] int NodeLoad_DSMember(const char* nodeuuid, char* dsuuid, size_t ds_len);
[[nodiscard]] int NodeLoad_VDisks(uint32_t nodeid, VDiskTree* tree);
// What Node/<id>/datastoremember records, read without a line of its own:
// 1 with `dsuuid` set, 0 when the node records none, -1 when it cannot be
// read. Caller holds the node's lock.
[[nodiscard]] int node_datastore_recorded(uint32_t nodeid, char (&dsuuid)[16]);

// Datastore/<uuid>
[[nodiscard]] int DatastoreCreate(const Hdr* hdr, const DatastoreEntry* dse);
[[nodiscard]] int DatastoreUpdate_UnrefNode(const char* dsuuid, const char* nodeuuid);
[[nodiscard]] int DatastoreLoad(const char* dsuuid, DatastoreEntry* dse);

// VDisk/<uuid>: create and update
[[nodiscard]] int VDiskCreate(const Hdr* hdr, VDisk* vdisk);
[[nodiscard]] int VDiskUpdate(const Hdr* hdr, VDisk* vdisk, const char* vdiskpath,
                              const char* nodeuuid, int vdiskfd, int mbtopfd);
[[nodiscard]] int Quorumgate(const VDisk* vdisk, const char* nodeuuid);
// The flag the daemon's stop signals (SIGINT, SIGTERM) set: a fence check
// that is running when it is set is ended and fails. Null: none.
void Quorumgate_stop_flag(const volatile sig_atomic_t* flag);
// Why the program at `path` could not be run as the fence check (missing,
// not a regular file, not executable), or an empty text when it could.
std::string fence_program_unusable(const char* path);
// Warns when cfg_fence_check could not be run. The daemon goes on: the
// program may be installed later.
void fence_program_check();

// VDisk/<uuid>: load (node may be null)
[[nodiscard]] int VDiskLoad(const Node* node, VDisk* vdisk);
// VDiskLoad without a node, for a removal: 0 loaded, 1 when the store holds
// no such vdisk (debug line only), -1 after VDiskLoad's line.
[[nodiscard]] int vdisk_load_if_present(VDisk* vdisk);
[[nodiscard]] int FrontendsLoad(FrontendList* frontends, int32_t* frontends_count,
                                const char* vdiskpath, const char* nodeuuid, int mbfd);

// VDisk/<uuid>: removal and snapshot links
[[nodiscard]] int VDiskGone(const Hdr* hdr, VDisk* vdisk);
[[nodiscard]] int DatastoreUpdate_UnrefVDisk(const char* vdiskuuid);
[[nodiscard]] int ParentUpdate_RefSnapshot(const VDisk* vdisk);
[[nodiscard]] int ParentUpdate_UnrefSnapshot(const VDisk* vdisk);

// VDisk/<uuid>: member records, member list and links
[[nodiscard]] int MemberinfoCreate(const VDisk* vdisk, const char* vdiskpath, int vdiskfd,
                                   const char* nodeuuid, int mbfd);
[[nodiscard]] int NodeUpdate_RefVDisk(const char* nodeuuid, const char* vdiskuuid);
[[nodiscard]] int DatastoreUpdate_RefVDisk(const char* dsuuid, const char* vdiskuuid);
[[nodiscard]] int MemberinfoDelete(const VDisk* vdisk, const char* nodeuuid);
[[nodiscard]] int NodeUpdate_UnrefVDisk(const char* nodeuuid, const char* vdiskuuid);
[[nodiscard]] int MembershipStore(const VDisk* vdisk, const char* vdiskpath, int vdiskfd);
// Reads the member list; members_count may be null.
[[nodiscard]] int MembershipLoad(MemberList* members, int32_t* members_count, const char* vdiskpath,
                                 int vdiskfd);
