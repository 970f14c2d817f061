#include "json_output.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>

namespace pellctl {

namespace {

using nlohmann::json;

json text_or_null(const AttrMap& attrs, const std::string& name) {
  std::optional<std::string> text = text_of(attrs, name);
  return text ? json(*text) : json(nullptr);
}

json number_or_null(const AttrMap& attrs, const std::string& name) {
  std::optional<unsigned long long> n = number_of(attrs, name);
  return n ? json(*n) : json(nullptr);
}

json node_id(const std::string& id) { return json(strtoull(id.c_str(), nullptr, 10)); }

// Attribute files that are not as the layout wants them: absent optional
// files are not listed.
json file_states(const AttrMap& attrs, const std::vector<LayoutAttr>& layout) {
  json out = json::object();
  for (const LayoutAttr& a : layout) {
    auto it = attrs.find(a.layout.name);
    if (it == attrs.end() || it->second.state == FileState::kOk) continue;
    if (it->second.state == FileState::kMissing && a.need != Need::kRequired) continue;
    out[a.layout.name] = state_word(it->second.state);
  }
  return out;
}

json names(const Listing& listing) {
  json out = json::array();
  for (const Entry& e : listing.entries) out.push_back(e.name);
  return out;
}

json node_ids(const std::vector<std::string>& ids) {
  json out = json::array();
  for (const std::string& id : ids)
    if (valid_node_name(id)) out.push_back(node_id(id));
  return out;
}

json node_json(const NodeInfo& n, const Context& context) {
  json j;
  j["id"] = node_id(n.id);
  j["state"] = state_word(node_state(n, context));
  j["busy"] = n.busy;
  j["address"] = text_or_null(n.attrs, "ipaddr");
  j["version"] = text_or_null(n.attrs, "version");
  j["node_status"] = number_or_null(n.attrs, "nodestatus");
  j["datastore"] = text_or_null(n.attrs, "datastoremember");
  j["last_ping"] = number_or_null(n.attrs, "lastping");
  std::optional<long long> age = ping_age(n, context);
  j["last_ping_age_seconds"] = age ? json(*age) : json(nullptr);
  j["vdisks"] = names(n.vdisks);
  j["files"] = file_states(n.attrs, node_layout());
  return j;
}

json datastore_json(const DatastoreInfo& d) {
  json j;
  j["uuid"] = d.uuid;
  j["busy"] = d.busy;
  j["name"] = text_or_null(d.attrs, "name");
  j["description"] = text_or_null(d.attrs, "description");
  j["replicas"] = number_or_null(d.attrs, "replicas");
  j["stripes"] = number_or_null(d.attrs, "stripes");
  j["sector_size"] = number_or_null(d.attrs, "sector_size");
  std::vector<std::string> members;
  for (const Entry& e : d.members.entries) members.push_back(e.name);
  j["members"] = node_ids(members);
  j["vdisks"] = names(d.vdisks);
  j["files"] = file_states(d.attrs, datastore_layout());
  return j;
}

json member_json(const Store& store, const MemberRecord& m, const Context& context) {
  json j;
  j["node"] = valid_node_name(m.node) ? node_id(m.node) : json(nullptr);
  j["node_state"] = state_word(member_node_state(store, m.node, context));
  j["membership_gen_count"] = number_or_null(m.attrs, "membership_gen_count");
  j["seqno"] = number_or_null(m.attrs, "seqno");
  j["status"] = number_or_null(m.attrs, "status");
  json frontends = json::array();
  if (std::optional<std::string> text = text_of(m.attrs, "frontend"))
    for (const std::string& line : lines_of(*text)) frontends.push_back(line);
  j["frontends"] = frontends;
  j["files"] = file_states(m.attrs, member_layout());
  return j;
}

json datastore_of(const VDiskInfo& v) {
  const std::string prefix = "../../Datastore/";
  if (v.datastore.state != FileState::kOk || v.datastore.target.rfind(prefix, 0) != 0)
    return nullptr;
  return v.datastore.target.substr(prefix.size());
}

json vdisk_json(const Store& store, const VDiskInfo& v, const Context& context) {
  json j;
  j["uuid"] = v.uuid;
  j["busy"] = v.busy;
  j["name"] = text_or_null(v.attrs, "name");
  j["description"] = text_or_null(v.attrs, "description");
  j["sectors"] = number_or_null(v.attrs, "sectors");
  j["sector_size"] = number_or_null(v.attrs, "sector_size");
  j["replicas"] = number_or_null(v.attrs, "replicas");
  j["highest_gen_count"] = number_or_null(v.attrs, "highest_gen_count");
  j["transaction_id"] = number_or_null(v.attrs, "transaction_id");
  std::optional<bool> snap = is_snapshot(v);
  j["snapshot"] = snap ? json(*snap) : json(nullptr);
  j["parent"] = text_or_null(v.attrs, "parent");
  j["snaptime"] = text_or_null(v.attrs, "snaptime");
  j["snapshots"] = names(v.snapshots);
  j["datastore"] = datastore_of(v);
  j["membership"] = node_ids(membership_of(v));
  json members = json::array();
  for (const MemberRecord& m : v.members) members.push_back(member_json(store, m, context));
  j["members"] = members;
  j["files"] = file_states(v.attrs, vdisk_layout());
  return j;
}

}  // namespace

std::string json_document(const Store& store, const Context& context, const JsonParts& parts) {
  json doc;
  doc["work_directory"] = store.work;
  doc["time"] = static_cast<long long>(context.now);
  doc["heartbeat_interval"] = context.heartbeat_interval;
  if (parts.nodes) {
    json nodes = json::array();
    for (const NodeInfo& n : store.nodes)
      if (valid_node_name(n.id)) nodes.push_back(node_json(n, context));
    doc["nodes"] = nodes;
  }
  if (parts.datastores) {
    json all = json::array();
    for (const DatastoreInfo& d : store.datastores)
      if (valid_uuid_name(d.uuid)) all.push_back(datastore_json(d));
    doc["datastores"] = all;
  }
  if (parts.vdisks) {
    json all = json::array();
    for (const VDiskInfo& v : store.vdisks)
      if (valid_uuid_name(v.uuid)) all.push_back(vdisk_json(store, v, context));
    doc["vdisks"] = all;
  }
  // Texts from other hosts need not be UTF-8: such bytes are replaced, the
  // document stays valid.
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace pellctl
