#include "node_digest.hpp"

#include <array>
#include <optional>
#include <utility>
#include <vector>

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
constexpr std::array kMemberAnnounced = {
    "membership_gen_count", "numkeys", "status", "port", "st_mem", "frontend"};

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

// Every member record of the readable vdisks, by node id, in vdisk order.
using RecordsByNode =
    std::map<std::string, std::vector<std::pair<const VDiskInfo*, const MemberRecord*>>>;

RecordsByNode records_by_node(const Store& store) {
  RecordsByNode out;
  for (const VDiskInfo& v : store.vdisks)
    if (readable(&v))
      for (const MemberRecord& record : v.members) out[record.node].emplace_back(&v, &record);
  return out;
}

// The covered entries as one text, a line each, in a fixed order.
std::optional<std::string> digest_text(const Store& store, const NodeInfo& node,
                                       const RecordsByNode& records) {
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
  auto mine = records.find(node.id);
  if (mine == records.end()) return out;
  for (const auto& [vdisk, record] : mine->second) {
    const std::string prefix = "member " + vdisk->uuid + " ";
    for (const char* name : kMemberAnnounced) add_attr(out, prefix.c_str(), record->attrs, name);
  }
  return out;
}

// FNV-1a, cut to 53 bits.
uint64_t digest_of(const std::string& text) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash & kNodeDigestMask;
}

}  // namespace

std::map<std::string, uint64_t> node_digests(const Store& store) {
  const RecordsByNode records = records_by_node(store);
  std::map<std::string, uint64_t> out;
  for (const NodeInfo& node : store.nodes) {
    if (!valid_node_name(node.id)) continue;
    std::optional<std::string> text = digest_text(store, node, records);
    if (text) out[node.id] = digest_of(*text);
  }
  return out;
}

}  // namespace pellctl
