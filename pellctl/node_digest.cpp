#include "node_digest.hpp"

#include <array>

namespace pellctl {

namespace {

// The node attributes that its messages carry and that change only when
// the node is reconfigured; `size` and `backupchannel` are told apart below.
// Left out: the figures that move with use between two pings (freespace,
// utilization, allocatedspace, curvdisks, curvdisksforctrl, memavail), which
// would make hosts disagree after every change until the next ping; the
// receiver's own `ipaddr` and `lastping`; `uuid` and `status`, the same
// everywhere.
constexpr std::array kAnnounced = {
    "version", "nodestatus",  "vendor", "model",    "revision",         "serial",
    "hbtl",    "performance", "hostid", "memtotal", "maxvdisksforctrl", "datastoremember",
};

// The member record's entries that the node's vdisk entry carries, but for
// `seqno`, which moves with use; the constant `snap_limit` and the
// `nodestatus` link are the receiver's own.
constexpr std::array kMemberAnnounced = {"membership_gen_count", "numkeys", "status",
                                         "port", "st_mem", "frontend"};

void add_attr(std::string& out, const char* prefix, const AttrMap& attrs, const char* name) {
  out += prefix;
  out += name;
  auto it = attrs.find(name);
  if (it == attrs.end() || it->second.state != FileState::kOk) {
    out += " ";
    out += state_word(it == attrs.end() ? FileState::kMissing : it->second.state);
  } else {
    out += "=" + it->second.value;
  }
  out += "\n";
}

// With node status 1 the message's size field carries the backup channel's
// address and the receiver stores size 0; otherwise the receiver stores the
// size and "0.0.0.0", whatever the sender's own `backupchannel` holds.
void add_size(std::string& out, const AttrMap& attrs) {
  const bool channel = text_of(attrs, "nodestatus") == std::optional<std::string>("1");
  add_attr(out, "node ", attrs, channel ? "backupchannel" : "size");
}

void add_datastore_link(std::string& out, const Store& store, const NodeInfo& node) {
  std::optional<std::string> ds = text_of(node.attrs, "datastoremember");
  if (!ds || ds->empty()) return;
  const DatastoreInfo* d = find_datastore(store, *ds);
  const bool linked = d != nullptr && find_entry(d->members, node.id) != nullptr;
  out += linked ? "datastore member link\n" : "datastore no member link\n";
}

bool readable(const VDiskInfo* v) { return v != nullptr && !v->busy && v->dir == FileState::kOk; }

}  // namespace

std::optional<std::string> node_digest_text(const Store& store, const NodeInfo& node) {
  if (node.busy || node.dir != FileState::kOk) return std::nullopt;
  std::string out;
  for (const char* name : kAnnounced) add_attr(out, "node ", node.attrs, name);
  add_size(out, node.attrs);
  add_datastore_link(out, store, node);
  out += "vdisks " + std::string(state_word(node.vdisks.state)) + "\n";
  for (const Entry& e : node.vdisks.entries) {
    if (e.kind != EntryKind::kLink) continue;
    out += "vdisk " + e.name + "\n";
    const VDiskInfo* v = find_vdisk(store, e.name);
    if (v != nullptr && !readable(v)) return std::nullopt;
  }
  for (const VDiskInfo& v : store.vdisks) {
    if (!readable(&v)) continue;
    for (const MemberRecord& record : v.members) {
      if (record.node != node.id) continue;
      const std::string prefix = "member " + v.uuid + " ";
      for (const char* name : kMemberAnnounced) add_attr(out, prefix.c_str(), record.attrs, name);
    }
  }
  return out;
}

std::optional<uint64_t> node_digest(const Store& store, const NodeInfo& node) {
  std::optional<std::string> text = node_digest_text(store, node);
  if (!text) return std::nullopt;
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : *text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash & kNodeDigestMask;
}

}  // namespace pellctl
