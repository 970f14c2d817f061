/*
 * Renders an already read Store as plain-text tables for nodes, datastores and vdisks, which
 * show_view joins under headings. Each view walks its list once, skips objects whose names are not
 * valid, and picks one of three row shapes: busy, directory not in order, or full. Cells of a full
 * row hold either a value or a short mark for why there is none, so a damaged object shows up in
 * its row instead of stopping the table.
 */
#include "views.hpp"

#include "display.hpp"

namespace pellctl {

namespace {

std::string age_text(const NodeInfo& node, const Context& context) {
  std::optional<long long> age = ping_age(node, context);
  return age ? std::to_string(*age) + "s" : "-";
}

std::string busy_cell(const std::string& name) { return printable(name) + " (busy)"; }

// An undecided snapshot state falls back to the attribute's own cell, which shows its raw state; a
// snapshot names its parent; anything else lists the snapshots it has, or "-" when there are none.
std::string snapshot_cell(const VDiskInfo& vdisk) {
  std::optional<bool> snap = is_snapshot(vdisk);
  if (!snap) return cell(vdisk.attrs, "snapshot");
  if (*snap) return "of " + cell(vdisk.attrs, "parent");
  std::vector<std::string> names = entry_names(vdisk.snapshots);
  return names.empty() ? "-" : enclosed("has ", joined(names), "");
}

// The datastore a vdisk's link names, when it points where the layout says.
std::string datastore_cell(const VDiskInfo& vdisk) {
  const std::string prefix = "../../Datastore/";
  if (vdisk.datastore.state == FileState::kMissing) return "-";
  if (vdisk.datastore.state != FileState::kOk)
    return enclosed("(", state_word(vdisk.datastore.state), ")");
  const std::string& t = vdisk.datastore.target;
  // rfind at position 0 tests only the start, so this is a prefix check: "../../Datastore/ab"
  // yields "ab", while an absolute target or one at another depth is malformed.
  if (t.rfind(prefix, 0) != 0) return "(malformed)";
  return printable(t.substr(prefix.size()));
}

std::string member_mark(NodeState state) {
  std::string word = state_word(state);
  return state == NodeState::kSilent || state == NodeState::kUnknown ? enclosed("!", word, "")
                                                                     : word;
}

}  // namespace

std::string cell(const AttrMap& attrs, const std::string& name, bool optional) {
  auto it = attrs.find(name);
  // A name with no entry in the map shows as "-" whatever `optional` says; "(missing)" needs an
  // entry recorded as missing for an attribute that is not optional.
  if (it == attrs.end()) return "-";
  const Attr& a = it->second;
  if (a.state == FileState::kOk) return a.value.empty() ? "-" : printable(a.value);
  if (a.state == FileState::kMissing && optional) return "-";
  return enclosed("(", state_word(a.state), ")");
}

std::vector<std::string> entry_names(const Listing& listing) {
  std::vector<std::string> names;
  for (const Entry& e : listing.entries) names.push_back(printable(e.name));
  return names;
}

std::string nodes_view(const Store& store, const Context& context) {
  Table t({"ID", "ADDRESS", "VERSION", "STATUS", "DATASTORE", "LAST-PING", "STATE"});
  for (const NodeInfo& n : store.nodes) {
    if (!valid_node_name(n.id)) continue;
    // Worked out before the branches because all three row shapes show it, even for a node whose
    // attributes are not displayed.
    std::string state = state_word(node_state(n, context));
    if (n.busy) {
      t.add({busy_cell(n.id), "", "", "", "", "", state});
    } else if (n.dir != FileState::kOk) {
      t.add({n.id + " (" + state_word(n.dir) + ")", "", "", "", "", "", state});
    } else {
      t.add({n.id, cell(n.attrs, "ipaddr", true), cell(n.attrs, "version"),
             cell(n.attrs, "nodestatus"), cell(n.attrs, "datastoremember", true),
             age_text(n, context), state});
    }
  }
  return t.render();
}

std::string datastores_view(const Store& store) {
  Table t({"UUID", "NAME", "REPLICAS", "STRIPES", "SECTOR-SIZE", "MEMBERS", "VDISKS"});
  for (const DatastoreInfo& d : store.datastores) {
    if (!valid_uuid_name(d.uuid)) continue;
    if (d.busy) {
      // Busy and failed datastores get a row of one cell, so the reason stands beside the UUID and
      // no attribute is shown.
      t.add({busy_cell(d.uuid)});
    } else if (d.dir != FileState::kOk) {
      t.add({d.uuid + " (" + state_word(d.dir) + ")"});
    } else {
      t.add({d.uuid, cell(d.attrs, "name"), cell(d.attrs, "replicas"), cell(d.attrs, "stripes"),
             cell(d.attrs, "sector_size"), joined(entry_names(d.members)),
             std::to_string(d.vdisks.entries.size())});
    }
  }
  return t.render();
}

std::string vdisks_view(const Store& store, const Context& context) {
  Table t({"UUID", "NAME", "SECTORS", "GEN", "SNAPSHOT", "DATASTORE", "MEMBER", "MGEN", "SEQNO",
           "STATUS", "FRONTENDS", "NODE"});
  for (const VDiskInfo& v : store.vdisks) {
    if (!valid_uuid_name(v.uuid)) continue;
    if (v.busy) {
      t.add({busy_cell(v.uuid)});
      continue;
    }
    if (v.dir != FileState::kOk) {
      t.add({v.uuid + " (" + state_word(v.dir) + ")"});
      continue;
    }
    std::vector<std::string> head = {v.uuid,
                                     cell(v.attrs, "name"),
                                     cell(v.attrs, "sectors"),
                                     cell(v.attrs, "highest_gen_count"),
                                     snapshot_cell(v),
                                     datastore_cell(v)};
    // A vdisk without members still gets one row, with "-" under MEMBER; the loop below would add
    // nothing for it.
    if (v.members.empty()) {
      head.insert(head.end(), {"-"});
      t.add(head);
      continue;
    }
    bool first = true;
    for (const MemberRecord& m : v.members) {
      // Only the first member's row carries the six vdisk cells; later ones start with six blanks
      // to keep the columns aligned. Three members give three rows, with the UUID on the first
      // alone.
      std::vector<std::string> row = first ? head : std::vector<std::string>(head.size());
      first = false;
      // The frontend text may span several lines, which are joined into one cell; when there is no
      // text to split, cell() supplies the mark.
      std::optional<std::string> frontends = text_of(m.attrs, "frontend");
      row.insert(row.end(),
                 {printable(m.node), cell(m.attrs, "membership_gen_count"), cell(m.attrs, "seqno"),
                  cell(m.attrs, "status"),
                  frontends ? joined(lines_of(*frontends)) : cell(m.attrs, "frontend", true),
                  member_mark(member_node_state(store, m.node, context))});
      t.add(row);
    }
  }
  return t.render();
}

std::string show_view(const Store& store, const Context& context) {
  return "NODES\n" + nodes_view(store, context) + "\nDATASTORES\n" + datastores_view(store) +
         "\nVDISKS\n" + vdisks_view(store, context);
}

}  // namespace pellctl
