// One datagram from a listed peer through the whole receive path (source
// check, framing, counting, every apply step) into a scratch store that holds
// two nodes, a datastore, a vdisk and its snapshot. After each input nothing
// may be left outside the store: no descriptor, no lock file.

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "config.hpp"
#include "controller/controller_internal.hpp"
#include "fuzz_support.hpp"
#include "open_fds.hpp"
#include "scratch_store.hpp"
#include "store_check.hpp"
#include "wire_message.hpp"

namespace {

constexpr const char* kPeer = "127.0.0.1";

struct sockaddr_in peer_address() {
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(8000);
  inet_pton(AF_INET, kPeer, &sa.sin_addr);
  return sa;
}

void apply(std::vector<unsigned char> bytes) {
  static std::vector<unsigned char> buf(kMsgBufSize);
  std::fill(buf.begin(), buf.end(), 0);
  std::copy(bytes.begin(), bytes.end(), buf.begin());
  VDiskTree vdt;
  (void)apply_datagram(buf.data(), static_cast<ssize_t>(bytes.size()), peer_address(), &vdt);
}

// What the store holds before each input: N1 and N2 in D1, both members of
// V1, N1 also of S1, a snapshot of V1. N3 counts as a local node for the
// store's guard (the loop would drop datagrams that claim it), member of V1
// with its record: every update that leaves it out walks the kept path.
void seed_store() {
  const uint32_t n1 = fuzz::node_id(1), n2 = fuzz::node_id(2);
  const uint32_t fe = htonl(0x0a000001);
  for (uint32_t n : {n1, n2})
    apply(WireMessage(make_hdr(n), DS_PING).record(make_dse(fuzz::uuid("D1"))).bytes());
  apply(WireMessage(make_hdr(n1), PING)
            .vdisk_group(make_vde(fuzz::uuid("V1"), 3), {n1, n2}, {ntohl(fe)})
            .vdisk_group(make_snapshot_vde(fuzz::uuid("S1"), fuzz::uuid("V1"), 3), {n1}, {})
            .bytes());
  apply(WireMessage(make_hdr(n2), PING)
            .vdisk_group(make_vde(fuzz::uuid("V1"), 3), {n1, n2}, {ntohl(fe)})
            .bytes());
  const uint32_t n3 = fuzz::node_id(3);
  apply(WireMessage(make_hdr(n3), DS_PING).record(make_dse(fuzz::uuid("D1"))).bytes());
  apply(WireMessage(make_hdr(n3), PING)
            .vdisk_group(make_vde(fuzz::uuid("V1"), 3), {n1, n2, n3}, {ntohl(fe)})
            .bytes());
  local_members_set({n3});
}

// Every node id and uuid the datagram would name a lock file by becomes one
// of this process's own; the fuzzer still picks which one (the low byte, the
// rest of the uuid).
void own_names(std::vector<unsigned char>& d) {
  if (d.size() < kHdrLen) return;
  unsigned char* p = d.data();
  fuzz::own_node_at(p + offsetof(Hdr, uid));
  switch (p[offsetof(Hdr, type)]) {
    case DS_PING:
      if (d.size() >= kHdrLen + sizeof(DatastoreEntry))
        fuzz::own_uuid_at(p + kHdrLen + offsetof(DatastoreEntry, uuid));
      break;
    case VDISK_DELETED:
      if (d.size() >= kHdrLen + sizeof(VDiskDeleteEntry)) {
        fuzz::own_node_at(p + kHdrLen + offsetof(VDiskDeleteEntry, node));
        fuzz::own_uuid_at(p + kHdrLen + offsetof(VDiskDeleteEntry, uuid));
      }
      break;
    case PING:
    case SINGLE_VDISK_PING: {
      VDiskGroupWalk walk;
      VDiskGroup g;
      while (vdisk_group_next(p, d.size(), &walk, &g)) {
        unsigned char* vde = p + g.vde_offset;
        fuzz::own_uuid_at(vde + offsetof(VDiskEntry, uuid));
        uint16_t snapshot;
        memcpy(&snapshot, vde + offsetof(VDiskEntry, snapshot), sizeof(snapshot));
        if (snapshot != 0)
          fuzz::own_uuid_at(vde + offsetof(VDiskEntry, description) + offsetof(SnapTime, parent));
        for (size_t i = 0; i < g.members_inside; i++)
          fuzz::own_node_at(p + g.members_offset + 4 * i);
      }
      break;
    }
    default:
      break;
  }
}

// What a peer's datagrams may leave in the store by the layout's own rules,
// however odd the peer: every other problem is a finding.
bool allowed_problem(const std::string& problem) {
  // A vdisk announced with no members gets no member list (an empty list
  // writes no file), and a sender outside the list gets no member record.
  if (problem.starts_with("VDisk/") &&
      (problem.ends_with("/membership: missing") || problem.ends_with(": no member record")))
    return true;
  // A text field of a datagram is written as it came, up to its width: a
  // newline inside it splits the one-line value.
  if (problem.find(": not in its format: \"") != std::string::npos &&
      problem.find("\\x0a") != std::string::npos)
    return true;
  // A version is written as "v<major>.<minor>" of the header's two bytes, up
  // to "v255.255"; the reader of local nodes, and check with it, takes seven
  // characters at most.
  if (problem.find("/version: not in its format: \"v") != std::string::npos) return true;
  // The member record follows the entry's snapshot flag, the vdisk keeps the
  // one it was created with: an entry that calls an ordinary vdisk a snapshot
  // leaves a record without snap_limit.
  return problem.ends_with("/snap_limit: missing");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::private_tmp(*argc, *argv);
  fuzz::quiet_log();
  cfg_unicast_mode = 1;
  cfg_bind_port = 8000;
  Host peer;
  snprintf(peer.ipaddr, sizeof(peer.ipaddr), "%s", kPeer);
  peer.sa = peer_address();
  unicast_hosts.push_back(peer);
  // Nothing else takes these locks; a short wait keeps a stale one cheap.
  cfg_node_lock_timeout_ms = cfg_datastore_lock_timeout_ms = cfg_vdisk_lock_timeout_ms = 10;
  // Never started: the harness plays the fence check's process.
  cfg_fence_check = fuzz::scratch() + "/fence-check";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMsgBufSize) return -1;
  static fuzz::ScratchStore store(seed_store);
  store.prepare();
  static fuzz::StoreCheck check(store, {}, allowed_problem);
  std::vector<unsigned char> d(data, data + size);
  own_names(d);
  const size_t fds = open_fd_count();
  apply(d);
  fuzz::check_clean(fds, {fuzz::ScratchStore::kTopEntry});
  check.run();
  return 0;
}
