// The store readers on files that other components write. The input is a
// byte choosing the reader, then a list of changes to a freshly seeded store
// of two local nodes (a byte naming the file or link, a length byte, then the
// content; the top bit of the first byte removes the entry instead). The store
// is then read as the daemon reads it by the reader chosen: a ping round of
// the local nodes, an update from a peer, or a PING without groups that drops
// the node's vdisks.

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "config.hpp"
#include "controller/controller_internal.hpp"
#include "datastore_seed.hpp"
#include "fuzz_support.hpp"
#include "node_seed.hpp"
#include "open_fds.hpp"
#include "owned_fd.hpp"
#include "scratch_store.hpp"
#include "store_check.hpp"
#include "vdisk_seed.hpp"
#include "wire_message.hpp"

namespace {

enum class Entry { kFile, kLink, kDsMember, kVDiskName };

struct Target {
  Entry kind;
  std::string path;  // relative to the work directory, with {N1}-style names
};

std::vector<Target> targets() {
  std::vector<Target> t;
  for (const auto& a : storeseed::node_attributes())
    t.push_back({Entry::kFile, std::string("Node/{N1}/") + a.key});
  for (const auto& a : storeseed::datastore_attributes())
    t.push_back({Entry::kFile, std::string("Datastore/{D1}/") + a.key});
  for (const char* v : {"{V1}", "{S1}"}) {
    const std::string dir = std::string("VDisk/") + v;
    for (const auto& a : storeseed::vdisk_attributes())
      t.push_back({Entry::kFile, dir + "/" + a.key});
    for (const auto& a : storeseed::vdisk_member_attributes())
      t.push_back({Entry::kFile, dir + "/memberinfo/{N1}/" + a.key});
    for (const char* key : {"membership", "highest_gen_count", "transaction_id", "parent",
                            "snaptime", "snapshot", "memberinfo/{N1}/frontend"})
      t.push_back({Entry::kFile, dir + "/" + key});
    t.push_back({Entry::kLink, dir + "/datastore"});
    t.push_back({Entry::kLink, dir + "/memberinfo/{N1}/nodestatus"});
    t.push_back({Entry::kLink, std::string("Node/{N1}/vdisks/") + v});
    t.push_back({Entry::kLink, std::string("Datastore/{D1}/vdisks/") + v});
  }
  t.push_back({Entry::kLink, "VDisk/{V1}/snapshots/{S1}"});
  t.push_back({Entry::kLink, "Datastore/{D1}/members/{N1}"});
  t.push_back({Entry::kDsMember, "Node/{N1}/datastoremember"});
  t.push_back({Entry::kVDiskName, "Node/{N1}/vdisks/"});
  return t;
}

void write_entry(const std::string& path, const std::string& content) {
  OwnedFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644),
             OwnedFd::Close::kQuiet);
  if (!fd.valid()) return;
  (void)!write(fd.get(), content.data(), content.size());
}

// The objects ("Node/<id>", "VDisk/<uuid>", ...) an input changed an entry
// of, or named in a link of its own.
std::set<std::string> touched;

// The object a store path lies in: its first two components.
std::string object_of(const std::string& relative) {
  const size_t slash = relative.find('/');
  return relative.substr(0, relative.find('/', slash + 1));
}

// A store the input wrote into holds whatever it wrote: any problem of an
// object it touched, or naming one, is the input's. A problem of an object it
// left alone is a finding: the daemon's reads must not spread a bad file.
bool allowed_problem(const std::string& problem) {
  for (const std::string& object : touched)
    if (problem.find(object) != std::string::npos) return true;
  return false;
}

// A file, a link target or a name comes from the input; a datastore or vdisk
// named by it gets this process's prefix, as its lock file would be shared
// otherwise.
void change(const Target& t, bool remove, const std::string& content) {
  const std::string relative = fuzz::fill_names(t.path);
  touched.insert(object_of(relative));
  const std::string path = cfg_work_directory + "/" + relative;
  switch (t.kind) {
    case Entry::kFile:
    case Entry::kDsMember:
      unlink(path.c_str());
      if (!remove)
        write_entry(path, t.kind == Entry::kFile ? content : fuzz::uuid_prefix() + content);
      break;
    case Entry::kLink:
      unlink(path.c_str());
      if (!remove) (void)!symlink(content.c_str(), path.c_str());
      break;
    case Entry::kVDiskName: {
      std::string name = fuzz::uuid_prefix() + content;
      for (char& c : name)
        if (c == '/') c = '_';
      touched.insert("VDisk/" + name);
      if (!remove) (void)!symlink(("../../../VDisk/" + name).c_str(), (path + name).c_str());
      break;
    }
  }
}

// The readers; the input's first byte (modulo 3) picks the one that runs.
// One reader an input keeps inputs cheap; each reads the changed store alone.
enum class Reader { kPingRound, kPeerUpdate, kDrop };

Reader reader_of(uint8_t byte) { return static_cast<Reader>(byte % 3); }

void apply(const WireMessage& msg) {
  static std::vector<unsigned char> buf(kMsgBufSize);
  std::fill(buf.begin(), buf.end(), 0);
  std::copy(msg.bytes().begin(), msg.bytes().end(), buf.begin());
  struct sockaddr_in from = {};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  VDiskTree vdt;
  (void)apply_datagram(buf.data(), static_cast<ssize_t>(msg.size()), from, &vdt);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::private_tmp(*argc, *argv);
  fuzz::quiet_log();
  // Multicast mode without groups: nothing is sent, any source is taken.
  cfg_unicast_mode = 0;
  cfg_node_lock_timeout_ms = cfg_datastore_lock_timeout_ms = cfg_vdisk_lock_timeout_ms = 10;
  // Never started: the harness plays the fence check's process.
  cfg_fence_check = fuzz::scratch() + "/fence-check";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<Target> all = targets();
  static std::vector<unsigned char> buf(kMsgBufSize);
  static fuzz::ScratchStore store([] { fuzz::seed_local_store(cfg_work_directory); });
  store.prepare();
  static fuzz::StoreCheck check(store, {fuzz::node_text(1), fuzz::node_text(2)}, allowed_problem);
  if (size == 0) return -1;
  const Reader reader = reader_of(data[0]);
  for (size_t at = 1; at + 2 <= size;) {
    const Target& t = all[(data[at] & 0x7f) % all.size()];
    const bool remove = (data[at] & 0x80) != 0;
    const size_t len = std::min<size_t>(data[at + 1], size - at - 2);
    change(t, remove, std::string(reinterpret_cast<const char*>(data + at + 2), len));
    at += 2 + len;
  }
  const size_t fds = open_fd_count();
  if (reader == Reader::kPingRound) {
    fuzz::use_local_nodes();
    send_pings(buf.data(), buf.size(), -1);
  }
  // A host never applies datagrams for its own nodes: the peer's updates
  // read the same files as entries of nodes that live elsewhere.
  local_nodes.clear();
  const uint32_t n1 = fuzz::node_id(1), n2 = fuzz::node_id(2);
  // Count 0 is never above the stored one: no fence check.
  if (reader == Reader::kPeerUpdate)
    apply(
        WireMessage(make_hdr(n2), PING).vdisk_group(make_vde(fuzz::uuid("V1"), 0), {n1, n2}, {}));
  if (reader == Reader::kDrop) apply(WireMessage(make_hdr(n1), PING));
  fuzz::check_clean(fds, {fuzz::ScratchStore::kTopEntry});
  check.run();
  // Emptied within the input: what an input allocates it frees, or the
  // fuzzer takes it for a leak and runs the input again to look.
  touched.clear();
  return 0;
}
