/*
 * Holds the tables of attribute files for each kind of object and derives from a store in memory
 * what the views show. Values pass through text_of, which yields nothing unless the file's state
 * is kOk; number_of, is_snapshot, ping_age and node_state build on it, so an unread file stays "no
 * value" up to the point where a state is chosen. The find functions are binary searches and work
 * only while the store's vectors are sorted by the same orders they use.
 */
#include "model.hpp"

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "object.hpp"

namespace pellctl {

const std::vector<LayoutAttr>& node_layout() {
  // Built on the first call and kept, so the reference stays valid until the program ends. The
  // last field must be true for a file that a view reads, as it is for `lastping`, which
  // node_state depends on.
  static const std::vector<LayoutAttr> layout = {
      {{"version", Format::kVersion}, Need::kRequired, true},
      {{"uuid", Format::kU32}, Need::kRequired, false},
      {{"status", Format::kInt}, Need::kRequired, false},
      {{"nodestatus", Format::kU8}, Need::kRequired, true},
      {{"vendor", Format::kText, 32}, Need::kRequired, false},
      {{"model", Format::kText, 32}, Need::kRequired, false},
      {{"freespace", Format::kU32}, Need::kRequired, false},
      {{"utilization", Format::kU32}, Need::kRequired, false},
      {{"revision", Format::kText, 24}, Need::kRequired, false},
      {{"serial", Format::kText, 64}, Need::kRequired, false},
      {{"hbtl", Format::kText, 32}, Need::kRequired, false},
      {{"performance", Format::kU8}, Need::kRequired, false},
      {{"hostid", Format::kU16}, Need::kRequired, false},
      {{"size", Format::kU32}, Need::kRequired, false},
      {{"backupchannel", Format::kAddress}, Need::kRequired, false},
      // Written from received messages only: a local node may lack them.
      {{"ipaddr", Format::kAddress}, Need::kOptional, true},
      {{"lastping", Format::kU64}, Need::kOptional, true},
      // Written by an AUX_PING, which may not have come yet.
      {{"allocatedspace", Format::kU32}, Need::kOptional, false},
      {{"curvdisks", Format::kU32}, Need::kOptional, false},
      {{"curvdisksforctrl", Format::kU32}, Need::kOptional, false},
      {{"maxvdisksforctrl", Format::kU32}, Need::kOptional, false},
      {{"memtotal", Format::kU32}, Need::kOptional, false},
      {{"memavail", Format::kU32}, Need::kOptional, false},
      // Present while the node is in a datastore.
      {{"datastoremember", Format::kText, 14}, Need::kOptional, true},
  };
  return layout;
}

const std::vector<LayoutAttr>& datastore_layout() {
  // Here every file is required and read by the views, so any missing one is reported.
  static const std::vector<LayoutAttr> layout = {
      {{"uuid", Format::kText, 14}, Need::kRequired, true},
      {{"name", Format::kText, 32}, Need::kRequired, true},
      {{"description", Format::kText, 32}, Need::kRequired, true},
      {{"sector_size", Format::kU32}, Need::kRequired, true},
      {{"replicas", Format::kU16}, Need::kRequired, true},
      {{"stripes", Format::kU16}, Need::kRequired, true},
      {{"overcommit", Format::kU8}, Need::kRequired, true},
  };
  return layout;
}

const std::vector<LayoutAttr>& vdisk_layout() {
  // `parent` and `snaptime` belong to snapshots and `description` to ordinary vdisks, so whether
  // one of them may be absent depends on the `snapshot` flag, which is itself required.
  static const std::vector<LayoutAttr> layout = {
      {{"uuid", Format::kText, 14}, Need::kRequired, false},
      {{"name", Format::kText, 28}, Need::kRequired, true},
      {{"sector_size", Format::kU32}, Need::kRequired, true},
      {{"sectors", Format::kU64}, Need::kRequired, true},
      {{"replicas", Format::kU16}, Need::kRequired, true},
      {{"st_mems", Format::kU8}, Need::kRequired, false},
      {{"st_size", Format::kU16}, Need::kRequired, false},
      {{"snapshot", Format::kU16}, Need::kRequired, true},
      {{"parent", Format::kText, 14}, Need::kSnapshotOnly, true},
      {{"snaptime", Format::kSnaptime}, Need::kSnapshotOnly, true},
      {{"description", Format::kText, 32}, Need::kOrdinaryOnly, true},
      {{"highest_gen_count", Format::kU16}, Need::kRequired, true},
      {{"membership", Format::kIdList}, Need::kRequired, true},
      {{"transaction_id", Format::kU32}, Need::kOptional, true},
  };
  return layout;
}

const std::vector<LayoutAttr>& member_layout() {
  static const std::vector<LayoutAttr> layout = {
      {{"membership_gen_count", Format::kU16}, Need::kRequired, true},
      {{"numkeys", Format::kU64}, Need::kRequired, false},
      {{"seqno", Format::kU64}, Need::kRequired, true},
      {{"status", Format::kU8}, Need::kRequired, true},
      {{"port", Format::kU16}, Need::kRequired, false},
      {{"st_mem", Format::kU8}, Need::kRequired, false},
      {{"snap_limit", Format::kInt}, Need::kOrdinaryOnly, false},
      // Written only for a member with frontends.
      {{"frontend", Format::kAddressList}, Need::kOptional, true},
  };
  return layout;
}

std::optional<std::string> text_of(const AttrMap& attrs, const std::string& name) {
  auto it = attrs.find(name);
  // A name not in the map and a file in a bad state look alike to the caller; whoever needs the
  // reason looks at the state itself, as file_states does.
  if (it == attrs.end() || it->second.state != FileState::kOk) return std::nullopt;
  return it->second.value;
}

std::optional<unsigned long long> number_of(const AttrMap& attrs, const std::string& name) {
  std::optional<std::string> text = text_of(attrs, name);
  // strtoull would read an empty text as 0 and wrap "-1" to 18446744073709551615, so both count as
  // no number. Other texts are not checked here: use this for attributes with a numeric format.
  if (!text || text->empty() || text->front() == '-') return std::nullopt;
  return strtoull(text->c_str(), nullptr, 10);
}

std::optional<bool> is_snapshot(const VDiskInfo& vdisk) {
  std::optional<unsigned long long> flag = number_of(vdisk.attrs, "snapshot");
  if (!flag) return std::nullopt;
  return *flag != 0;
}

std::vector<std::string> lines_of(const std::string& content) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from < content.size()) {
    size_t nl = content.find('\n', from);
    if (nl == std::string::npos) nl = content.size();
    out.push_back(content.substr(from, nl - from));
    // Steps over the newline. "12\n7\n" gives "12" and "7": `from` goes 0, 3, 5 and the loop ends
    // at the size, without an empty last line. An empty line in the middle is kept, and a last
    // line without a newline is taken too.
    from = nl + 1;
  }
  return out;
}

std::vector<std::string> membership_of(const VDiskInfo& vdisk) {
  std::optional<std::string> text = text_of(vdisk.attrs, "membership");
  // An unreadable list and an empty one both give no ids, so the result cannot tell them apart.
  return text ? lines_of(*text) : std::vector<std::string>();
}

namespace {

template <typename T, typename Less>
const T* find_by(const std::vector<T>& all, const std::string& name, std::string T::*key,
                 Less less) {
  // lower_bound finds the first item not less than the name, which may be a greater one: a search
  // for "9" among "7" and "10" lands on "10", and the comparison below turns that into null. The
  // pointer returned leads into the store's vector and is valid only as long as that is not
  // changed.
  auto it = std::lower_bound(all.begin(), all.end(), name,
                             [&](const T& item, const std::string& n) { return less(item.*key, n); });
  return it != all.end() && (*it).*key == name ? &*it : nullptr;
}

}  // namespace

bool node_id_less(const std::string& a, const std::string& b) {
  // "9" comes before "10", which plain text order would reverse. Names that are no ids are ordered
  // too, by length and then text, so they can be sorted and found like the others.
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

const NodeInfo* find_node(const Store& store, const std::string& id) {
  return find_by(store.nodes, id, &NodeInfo::id, node_id_less);
}

const DatastoreInfo* find_datastore(const Store& store, const std::string& uuid) {
  return find_by(store.datastores, uuid, &DatastoreInfo::uuid, std::less<std::string>());
}

const VDiskInfo* find_vdisk(const Store& store, const std::string& uuid) {
  return find_by(store.vdisks, uuid, &VDiskInfo::uuid, std::less<std::string>());
}

const char* state_word(NodeState state) {
  // These words appear as values in the JSON document and as labels in the metrics, so changing
  // one changes what readers of those outputs must match.
  switch (state) {
    case NodeState::kLocal:
      return "local";
    case NodeState::kAlive:
      return "alive";
    case NodeState::kSilent:
      return "silent";
    case NodeState::kBusy:
      return "busy";
    case NodeState::kUnknown:
      return "unknown";
  }
  // Reached only for a value that is none of the enumerators.
  return "?";
}

std::optional<long long> ping_age(const NodeInfo& node, const Context& context) {
  std::optional<unsigned long long> last = number_of(node.attrs, "lastping");
  if (!last) return std::nullopt;
  // Signed on both sides, so that a ping time ahead of `now` gives a negative age instead of a
  // huge one: 100 - 103 is -3 and is returned as 0.
  long long age = static_cast<long long>(context.now) - static_cast<long long>(*last);
  return age < 0 ? 0 : age;
}

NodeState node_state(const NodeInfo& node, const Context& context) {
  // Tested first because a local node may have no `lastping` and would otherwise count as silent.
  if (context.local_nodes.count(node.id) != 0) return NodeState::kLocal;
  if (node.busy) return NodeState::kBusy;
  std::optional<long long> age = ping_age(node, context);
  // With an interval of 30 an age of 90 is still alive and 91 is silent. 3LL keeps the product
  // from overflowing an int.
  if (!age || *age > 3LL * context.heartbeat_interval) return NodeState::kSilent;
  return NodeState::kAlive;
}

NodeState member_node_state(const Store& store, const std::string& id, const Context& context) {
  const NodeInfo* node = find_node(store, id);
  // The one place that gives kUnknown: the id is named by a record, but no node of the store has
  // it.
  if (node == nullptr) return NodeState::kUnknown;
  return node_state(*node, context);
}

bool valid_uuid_name(const std::string& text) {
  // The character test refuses bytes from 0x80 up whether char is signed or not: they are either
  // negative and fail the first comparison, or too large for the second.
  return text.size() <= 14 && uuid_is_safe(text.c_str()) &&
         std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

bool valid_node_name(const std::string& text) {
  // Ten digits are enough for 4294967295 and cannot overflow strtoull below. The test for a
  // leading '0' also refuses the id 0.
  if (text.empty() || text.size() > 10 || text[0] == '0') return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  // Ten digits can still be too much: 4294967296 fails here.
  return strtoull(text.c_str(), nullptr, 10) <= 0xffffffffULL;
}

}  // namespace pellctl
