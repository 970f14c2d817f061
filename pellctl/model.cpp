#include "model.hpp"

#include <algorithm>
#include <cstdlib>

#include "object.hpp"

namespace pellctl {

const std::vector<LayoutAttr>& node_layout() {
  static const std::vector<LayoutAttr> layout = {
      {{"version", Format::kVersion}, Need::kRequired},
      {{"uuid", Format::kU32}, Need::kRequired},
      {{"status", Format::kInt}, Need::kRequired},
      {{"nodestatus", Format::kU8}, Need::kRequired},
      {{"vendor", Format::kText, 32}, Need::kRequired},
      {{"model", Format::kText, 32}, Need::kRequired},
      {{"freespace", Format::kU32}, Need::kRequired},
      {{"utilization", Format::kU32}, Need::kRequired},
      {{"revision", Format::kText, 24}, Need::kRequired},
      {{"serial", Format::kText, 64}, Need::kRequired},
      {{"hbtl", Format::kText, 32}, Need::kRequired},
      {{"performance", Format::kU8}, Need::kRequired},
      {{"hostid", Format::kU16}, Need::kRequired},
      {{"size", Format::kU32}, Need::kRequired},
      {{"backupchannel", Format::kAddress}, Need::kRequired},
      // Written from received messages only: a local node may lack them.
      {{"ipaddr", Format::kAddress}, Need::kOptional},
      {{"lastping", Format::kU64}, Need::kOptional},
      // Written by an AUX_PING, which may not have come yet.
      {{"allocatedspace", Format::kU32}, Need::kOptional},
      {{"curvdisks", Format::kU32}, Need::kOptional},
      {{"curvdisksforctrl", Format::kU32}, Need::kOptional},
      {{"maxvdisksforctrl", Format::kU32}, Need::kOptional},
      {{"memtotal", Format::kU32}, Need::kOptional},
      {{"memavail", Format::kU32}, Need::kOptional},
      // Present while the node is in a datastore.
      {{"datastoremember", Format::kText, 14}, Need::kOptional},
  };
  return layout;
}

const std::vector<LayoutAttr>& datastore_layout() {
  static const std::vector<LayoutAttr> layout = {
      {{"uuid", Format::kText, 14}, Need::kRequired},
      {{"name", Format::kText, 32}, Need::kRequired},
      {{"description", Format::kText, 32}, Need::kRequired},
      {{"sector_size", Format::kU32}, Need::kRequired},
      {{"replicas", Format::kU16}, Need::kRequired},
      {{"stripes", Format::kU16}, Need::kRequired},
      {{"overcommit", Format::kU8}, Need::kRequired},
  };
  return layout;
}

const std::vector<LayoutAttr>& vdisk_layout() {
  static const std::vector<LayoutAttr> layout = {
      {{"uuid", Format::kText, 14}, Need::kRequired},
      {{"name", Format::kText, 28}, Need::kRequired},
      {{"sector_size", Format::kU32}, Need::kRequired},
      {{"sectors", Format::kU64}, Need::kRequired},
      {{"replicas", Format::kU16}, Need::kRequired},
      {{"st_mems", Format::kU8}, Need::kRequired},
      {{"st_size", Format::kU16}, Need::kRequired},
      {{"snapshot", Format::kU16}, Need::kRequired},
      {{"parent", Format::kText, 14}, Need::kSnapshotOnly},
      {{"snaptime", Format::kSnaptime}, Need::kSnapshotOnly},
      {{"description", Format::kText, 32}, Need::kOrdinaryOnly},
      {{"highest_gen_count", Format::kU16}, Need::kRequired},
      {{"membership", Format::kIdList}, Need::kRequired},
      {{"transaction_id", Format::kU32}, Need::kOptional},
  };
  return layout;
}

const std::vector<LayoutAttr>& member_layout() {
  static const std::vector<LayoutAttr> layout = {
      {{"membership_gen_count", Format::kU16}, Need::kRequired},
      {{"numkeys", Format::kU64}, Need::kRequired},
      {{"seqno", Format::kU64}, Need::kRequired},
      {{"status", Format::kU8}, Need::kRequired},
      {{"port", Format::kU16}, Need::kRequired},
      {{"st_mem", Format::kU8}, Need::kRequired},
      {{"snap_limit", Format::kInt}, Need::kOrdinaryOnly},
      // Written only for a member with frontends.
      {{"frontend", Format::kAddressList}, Need::kOptional},
  };
  return layout;
}

std::optional<std::string> text_of(const AttrMap& attrs, const std::string& name) {
  auto it = attrs.find(name);
  if (it == attrs.end() || it->second.state != FileState::kOk) return std::nullopt;
  return it->second.value;
}

std::optional<unsigned long long> number_of(const AttrMap& attrs, const std::string& name) {
  std::optional<std::string> text = text_of(attrs, name);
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
    from = nl + 1;
  }
  return out;
}

std::vector<std::string> membership_of(const VDiskInfo& vdisk) {
  std::optional<std::string> text = text_of(vdisk.attrs, "membership");
  return text ? lines_of(*text) : std::vector<std::string>();
}

namespace {

template <typename T, typename Key>
const T* find_by(const std::vector<T>& all, const std::string& name, Key key) {
  for (const T& item : all)
    if (item.*key == name) return &item;
  return nullptr;
}

}  // namespace

const NodeInfo* find_node(const Store& store, const std::string& id) {
  return find_by(store.nodes, id, &NodeInfo::id);
}

const DatastoreInfo* find_datastore(const Store& store, const std::string& uuid) {
  return find_by(store.datastores, uuid, &DatastoreInfo::uuid);
}

const VDiskInfo* find_vdisk(const Store& store, const std::string& uuid) {
  return find_by(store.vdisks, uuid, &VDiskInfo::uuid);
}

const char* state_word(NodeState state) {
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
  return "?";
}

std::optional<long long> ping_age(const NodeInfo& node, const Context& context) {
  std::optional<unsigned long long> last = number_of(node.attrs, "lastping");
  if (!last) return std::nullopt;
  long long age = static_cast<long long>(context.now) - static_cast<long long>(*last);
  return age < 0 ? 0 : age;
}

NodeState node_state(const NodeInfo& node, const Context& context) {
  if (context.local_nodes.count(node.id) != 0) return NodeState::kLocal;
  if (node.busy) return NodeState::kBusy;
  std::optional<long long> age = ping_age(node, context);
  if (!age || *age > 3LL * context.heartbeat_interval) return NodeState::kSilent;
  return NodeState::kAlive;
}

NodeState member_node_state(const Store& store, const std::string& id, const Context& context) {
  const NodeInfo* node = find_node(store, id);
  if (node == nullptr) return NodeState::kUnknown;
  return node_state(*node, context);
}

bool valid_uuid_name(const std::string& text) {
  return text.size() <= 14 && uuid_is_safe(text.c_str()) &&
         std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

bool valid_node_name(const std::string& text) {
  if (text.empty() || text.size() > 10 || text[0] == '0') return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  return strtoull(text.c_str(), nullptr, 10) <= 0xffffffffULL;
}

}  // namespace pellctl
