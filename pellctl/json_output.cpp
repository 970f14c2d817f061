/*
 * Builds one JSON document from a store already read into memory. json_document writes the header
 * values, then passes each wanted list through array_of, which drops objects with invalid names
 * and hands the others to the builder for their kind. The builders fetch attributes through
 * text_of and number_of, so a value without a readable file becomes null, while the "files" object
 * names the files whose state departs from the layout. The store and the context are only read.
 */
#include "json_output.hpp"

#include <cstdlib>
#include <initializer_list>
#include <nlohmann/json.hpp>

namespace pellctl {

namespace {

using nlohmann::json;

template <typename T>
json value_or_null(const std::optional<T>& value) {
  // The optional is tested, not its content, so 0, false and an empty text stay values. Both arms
  // are json because the conditional needs one type.
  return value ? json(*value) : json(nullptr);
}

json text_or_null(const AttrMap& attrs, const std::string& name) {
  return value_or_null(text_of(attrs, name));
}

// Also null for a text that is empty or starts with '-', which number_of refuses.
json number_or_null(const AttrMap& attrs, const std::string& name) {
  return value_or_null(number_of(attrs, name));
}

// Attribute files shown under their own names.
void put_texts(json& j, const AttrMap& attrs, std::initializer_list<const char*> names) {
  for (const char* name : names) j[name] = text_or_null(attrs, name);
}

void put_numbers(json& j, const AttrMap& attrs, std::initializer_list<const char*> names) {
  for (const char* name : names) j[name] = number_or_null(attrs, name);
}

// Gives the number 42, not the text "42". strtoull makes 0 of a text without digits, so callers
// check valid_node_name first.
json node_id(const std::string& id) { return json(strtoull(id.c_str(), nullptr, 10)); }

// Attribute files that are not as the layout wants them: absent optional
// files are not listed.
json file_states(const AttrMap& attrs, const std::vector<LayoutAttr>& layout) {
  // Starts as an object, so that nothing to report shows as {} and not as null.
  json out = json::object();
  for (const LayoutAttr& a : layout) {
    auto it = attrs.find(a.layout.name);
    if (it == attrs.end() || it->second.state == FileState::kOk) continue;
    // A missing file is listed only when its need is kRequired. A missing `parent` or
    // `description` is passed over, as the layout row alone does not tell whether the vdisk is a
    // snapshot.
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

// Drops texts that are not valid ids, such as "0" or "007", and keeps the order and any duplicates
// of the rest.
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
  j["last_ping_age_seconds"] = value_or_null(ping_age(n, context));
  j["vdisks"] = names(n.vdisks);
  j["files"] = file_states(n.attrs, node_layout());
  return j;
}

json datastore_json(const DatastoreInfo& d) {
  json j;
  j["uuid"] = d.uuid;
  j["busy"] = d.busy;
  put_texts(j, d.attrs, {"name", "description"});
  put_numbers(j, d.attrs, {"replicas", "stripes", "sector_size"});
  std::vector<std::string> members;
  for (const Entry& e : d.members.entries) members.push_back(e.name);
  // The link names go through node_ids, so an entry that is no node id is left out here.
  j["members"] = node_ids(members);
  j["vdisks"] = names(d.vdisks);
  j["files"] = file_states(d.attrs, datastore_layout());
  return j;
}

json member_json(const Store& store, const MemberRecord& m, const Context& context) {
  json j;
  // A record whose directory name is no node id is still listed, with null for the node, so its
  // files remain visible.
  j["node"] = valid_node_name(m.node) ? node_id(m.node) : json(nullptr);
  j["node_state"] = state_word(member_node_state(store, m.node, context));
  put_numbers(j, m.attrs, {"membership_gen_count", "seqno", "status"});
  json frontends = json::array();
  if (std::optional<std::string> text = text_of(m.attrs, "frontend"))
    for (const std::string& line : lines_of(*text)) frontends.push_back(line);
  // An array in every case: a member without a readable `frontend` shows [] and not null.
  j["frontends"] = frontends;
  j["files"] = file_states(m.attrs, member_layout());
  return j;
}

// The datastore's uuid is the link target after the fixed prefix: "../../Datastore/abc" gives
// "abc". A link that was not read well, or that points elsewhere, gives null.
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
  put_texts(j, v.attrs, {"name", "description", "parent", "snaptime"});
  put_numbers(j, v.attrs,
              {"sectors", "sector_size", "replicas", "highest_gen_count", "transaction_id"});
  // Three outcomes: true, false, or null when the flag could not be read.
  j["snapshot"] = value_or_null(is_snapshot(v));
  j["snapshots"] = names(v.snapshots);
  j["datastore"] = datastore_of(v);
  // Taken from the vdisk's own `membership` file, while "members" below comes from the member
  // records; the two can differ, so both are shown.
  j["membership"] = node_ids(membership_of(v));
  json members = json::array();
  for (const MemberRecord& m : v.members) members.push_back(member_json(store, m, context));
  j["members"] = members;
  j["files"] = file_states(v.attrs, vdisk_layout());
  return j;
}

// Every object of `objects` whose name is valid, as `to_json` shows it.
template <typename Object, typename ToJson>
json array_of(const std::vector<Object>& objects, const std::string Object::*name,
              bool (*valid)(const std::string&), ToJson to_json) {
  // An array from the start, so a wanted list without objects is [], while json_document leaves
  // out the key of a part that is switched off.
  json out = json::array();
  for (const Object& o : objects)
    if (valid(o.*name)) out.push_back(to_json(o));
  return out;
}

}  // namespace

std::string json_document(const Store& store, const Context& context, const JsonParts& parts) {
  json doc;
  doc["work_directory"] = store.work;
  doc["time"] = static_cast<long long>(context.now);
  doc["heartbeat_interval"] = context.heartbeat_interval;
  if (parts.nodes)
    doc["nodes"] = array_of(store.nodes, &NodeInfo::id, valid_node_name,
                            [&](const NodeInfo& n) { return node_json(n, context); });
  if (parts.datastores)
    doc["datastores"] = array_of(store.datastores, &DatastoreInfo::uuid, valid_uuid_name,
                                 [](const DatastoreInfo& d) { return datastore_json(d); });
  if (parts.vdisks)
    doc["vdisks"] = array_of(store.vdisks, &VDiskInfo::uuid, valid_uuid_name,
                             [&](const VDiskInfo& v) { return vdisk_json(store, v, context); });
  // Texts from other hosts need not be UTF-8: such bytes are replaced, the
  // document stays valid.
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace pellctl
