/*
 * Compares a store already read into memory with its layout and gathers one line per departure.
 * check_store hands the store to a Checker, whose run looks at the three top directories, then at
 * each readable node, datastore and vdisk, and last at the lock files. Membership is compared from
 * both ends: a node's vdisk link is held against the vdisk's records, a datastore's members
 * against the nodes' datastoremember. Findings collect in the one result, and an object that is
 * busy or could not be read is not used as evidence against another.
 */
#include "check.hpp"

#include <algorithm>

#include "display.hpp"
#include "reader_lock.hpp"

namespace pellctl {

namespace {

// One of the store's three kinds of object: its top directory and how its
// names look.
struct ObjectKind {
  const char* top;
  Listing Store::*listing;
  bool (*valid_name)(const std::string&);
  const char* invalid_name;  // the problem with a name that is not one
};
const ObjectKind kNodes{"Node", &Store::node_top, valid_node_name, "name is not a node id"};
const ObjectKind kDatastores{"Datastore", &Store::datastore_top, valid_uuid_name,
                             "name is not a safe uuid"};
const ObjectKind kVDisks{"VDisk", &Store::vdisk_top, valid_uuid_name, "name is not a safe uuid"};

// Keeps a reference to the store, which must outlive it; the findings build up in result in the
// order of the checks.
class Checker {
 public:
  explicit Checker(const Store& store) : store_(store) {}

  void run(const std::set<std::string>& local_nodes) {
    top_entries(kNodes);
    top_entries(kDatastores);
    top_entries(kVDisks);
    // Names are tested again before an object is entered. top_entries has the lines for bad names
    // in the listings, so such an object is passed over here without a second one.
    for (const NodeInfo& n : store_.nodes)
      if (valid_node_name(n.id) && readable(n, "Node/" + n.id)) node(n);
    for (const DatastoreInfo& d : store_.datastores)
      if (valid_uuid_name(d.uuid) && readable(d, "Datastore/" + d.uuid)) datastore(d);
    for (const VDiskInfo& v : store_.vdisks)
      if (valid_uuid_name(v.uuid) && readable(v, "VDisk/" + v.uuid)) vdisk(v);
    stale_locks(local_nodes);
  }

  CheckResult result;

 private:
  void problem(const std::string& where, const std::string& what) {
    // Only the place goes through printable here; raw text from the store must be made printable
    // by the caller before it becomes part of what.
    result.problems.push_back(printable(where) + ": " + what);
  }

  void top_entries(const ObjectKind& kind) {
    const Listing& listing = store_.*kind.listing;
    if (listing.state == FileState::kMissing) return;  // nothing of that kind yet
    if (listing.state != FileState::kOk) {
      problem(kind.top, std::string("directory ") + state_word(listing.state));
      return;
    }
    for (const Entry& e : listing.entries) named_dir(std::string(kind.top) + "/" + e.name, e, kind);
  }

  // An entry of a directory that holds only directories named as `kind`'s.
  void named_dir(const std::string& where, const Entry& e, const ObjectKind& kind) {
    // The name is judged first, so an entry wrong in both name and type gives one line.
    if (!kind.valid_name(e.name))
      problem(where, kind.invalid_name);
    else if (e.kind != EntryKind::kDir)
      problem(where, "not a directory");
  }

  // Busy objects are counted (their lock is looked at later); one that
  // vanished or cannot be opened is a problem.
  template <typename Object>
  bool readable(const Object& object, const std::string& where) {
    // Tested before dir, so a busy object is counted and its directory state is not reported.
    if (object.busy) {
      result.busy++;
      return false;
    }
    if (object.dir == FileState::kOk) return true;
    if (object.dir != FileState::kMissing)
      problem(where, std::string("directory ") + state_word(object.dir));
    return false;
  }

  // Compares the attributes found with the layout's list. snapshot is true or false where the
  // object's kind is known; with nullopt only kRequired attributes can be reported missing.
  void attrs(const std::string& where, const AttrMap& attrs, const std::vector<LayoutAttr>& layout,
             std::optional<bool> snapshot) {
    for (const LayoutAttr& a : layout) {
      // at() throws for an absent key, so the map must hold an entry for every layout name, with a
      // missing file shown as kMissing and not as a gap.
      const Attr& attr = attrs.at(a.layout.name);
      const std::string path = where + "/" + a.layout.name;
      // With snapshot false a kOrdinaryOnly attribute is needed and a kSnapshotOnly one is not;
      // with true it is the other way round.
      bool needed = a.need == Need::kRequired ||
                    (snapshot && a.need == Need::kOrdinaryOnly && !*snapshot) ||
                    (snapshot && a.need == Need::kSnapshotOnly && *snapshot);
      switch (attr.state) {
        case FileState::kOk:
          break;
        case FileState::kMissing:
          if (needed) problem(path, "missing");
          break;
        // An unreadable or malformed attribute is a problem even where its absence would not be.
        case FileState::kUnreadable:
          problem(path, "unreadable");
          break;
        case FileState::kMalformed:
          problem(path, "not in its format: \"" + printable(attr.value) + "\"");
          break;
      }
    }
  }

  void subdir(const std::string& where, const Listing& listing) {
    // Unlike a top directory, a missing one is a problem too.
    if (listing.state != FileState::kOk)
      problem(where, std::string("directory ") + state_word(listing.state));
  }

  // A link of a link directory must be a link with exactly `expected` as
  // its target; false (reported) otherwise.
  bool link_as_laid_out(const std::string& where, const Entry& e, const std::string& expected) {
    if (e.kind != EntryKind::kLink) {
      problem(where, "not a symbolic link");
      return false;
    }
    if (e.target != expected) {
      problem(where, "points to " + printable(e.target) + " instead of " + printable(expected));
      return false;
    }
    return true;
  }

  // A link of a link directory that points to an object of `kind`: its name
  // is one of that kind, it is laid out as "../../../<top>/<name>" and the
  // object exists. False (reported) otherwise.
  bool sound_link(const std::string& where, const Entry& e, const ObjectKind& kind) {
    if (!kind.valid_name(e.name)) {
      problem(where, kind.invalid_name);
      return false;
    }
    // For Node/7/vdisks/abc the target must read ../../../VDisk/abc: the link sits three
    // directories deep, so three steps up lead to the store's root.
    const std::string target = std::string(kind.top) + "/" + e.name;
    if (!link_as_laid_out(where, e, "../../../" + target)) return false;
    if (!has_dir(store_.*kind.listing, e.name)) {
      problem(where, "target " + target + " is missing");
      return false;
    }
    return true;
  }

  // A single link whose target can be looked at; a missing one is no
  // problem, one that is not a link or cannot be read is (reported).
  bool link_read(const std::string& where, const Link& link) {
    switch (link.state) {
      case FileState::kMissing:
        return false;
      case FileState::kOk:
        return true;
      case FileState::kMalformed:
        problem(where, "not a symbolic link");
        return false;
      case FileState::kUnreadable:
        problem(where, "unreadable");
        return false;
    }
    return false;
  }

  bool node_exists(const std::string& id) { return has_dir(store_.node_top, id); }
  bool datastore_exists(const std::string& uuid) { return has_dir(store_.datastore_top, uuid); }
  // Asks the directory listing, so an object that is busy or could not be read still exists here;
  // a plain file of that name does not count.
  static bool has_dir(const Listing& top, const std::string& name) {
    const Entry* e = find_entry(top, name);
    return e != nullptr && e->kind == EntryKind::kDir;
  }
  static bool has_entry(const Listing& listing, const std::string& name) {
    return find_entry(listing, name) != nullptr;
  }

  void node(const NodeInfo& n) {
    const std::string where = "Node/" + n.id;
    attrs(where, n.attrs, node_layout(), std::nullopt);
    subdir(where + "/vdisks", n.vdisks);
    for (const Entry& e : n.vdisks.entries) {
      const std::string link = where + "/vdisks/" + e.name;
      if (!sound_link(link, e, kVDisks)) continue;
      const VDiskInfo* v = find_vdisk(store_, e.name);
      // A vdisk whose contents were not read cannot show that the node is absent from it.
      if (v == nullptr || v->busy || v->dir != FileState::kOk) continue;
      // Either source will do: a member record for the node or its id in membership_of. Only when
      // both lack it is the link one-sided.
      std::vector<std::string> listed = membership_of(*v);
      bool record = std::any_of(v->members.begin(), v->members.end(),
                                [&](const MemberRecord& m) { return m.node == n.id; });
      if (!record && std::find(listed.begin(), listed.end(), n.id) == listed.end())
        problem(link, "VDisk/" + e.name + " does not list node " + n.id);
    }
    std::optional<std::string> ds = text_of(n.attrs, "datastoremember");
    if (!ds || ds->empty()) return;
    const std::string member = where + "/datastoremember";
    if (!valid_uuid_name(*ds)) {
      problem(member, "names an unsafe uuid \"" + printable(*ds) + "\"");
      return;
    }
    if (!datastore_exists(*ds)) {
      problem(member, "names Datastore/" + *ds + ", which is missing");
      return;
    }
    const DatastoreInfo* d = find_datastore(store_, *ds);
    // Absence from members means something only when that listing was read.
    if (d != nullptr && !d->busy && d->dir == FileState::kOk &&
        d->members.state == FileState::kOk && !has_entry(d->members, n.id))
      problem(member,
              "names " + *ds + " but Datastore/" + *ds + "/members/" + n.id + " is missing");
  }

  // The other side of the checks in node and vdisk: each entry of members and vdisks must be a
  // sound link, and the object it names must refer back to this datastore.
  void datastore(const DatastoreInfo& d) {
    const std::string where = "Datastore/" + d.uuid;
    attrs(where, d.attrs, datastore_layout(), std::nullopt);
    subdir(where + "/members", d.members);
    subdir(where + "/vdisks", d.vdisks);
    for (const Entry& e : d.members.entries) {
      const std::string link = where + "/members/" + e.name;
      if (!sound_link(link, e, kNodes)) continue;
      const NodeInfo* n = find_node(store_, e.name);
      if (n == nullptr || n->busy || n->dir != FileState::kOk) continue;
      // text_of gives an optional, so an absent attribute also differs from the uuid and is
      // reported.
      if (text_of(n->attrs, "datastoremember") != d.uuid)
        problem(link, "Node/" + e.name + "/datastoremember does not name " + d.uuid);
    }
    for (const Entry& e : d.vdisks.entries) {
      const std::string link = where + "/vdisks/" + e.name;
      if (!sound_link(link, e, kVDisks)) continue;
      const VDiskInfo* v = find_vdisk(store_, e.name);
      if (v == nullptr || v->busy || v->dir != FileState::kOk) continue;
      // The vdisk's own link sits two directories deep, hence two steps up. Here a missing link is
      // a problem, while datastore_link alone accepts it.
      if (v->datastore.state != FileState::kOk ||
          v->datastore.target != "../../Datastore/" + d.uuid)
        problem(link, "VDisk/" + e.name + "/datastore does not point back to " + d.uuid);
    }
  }

  void vdisk(const VDiskInfo& v) {
    const std::string where = "VDisk/" + v.uuid;
    // With an empty value neither kind is assumed, and attrs leaves out the needs that depend on
    // it.
    std::optional<bool> snapshot = is_snapshot(v);
    attrs(where, v.attrs, vdisk_layout(), snapshot);
    if (std::optional<std::string> parent = text_of(v.attrs, "parent");
        parent && !valid_uuid_name(*parent))
      problem(where + "/parent", "names an unsafe uuid \"" + printable(*parent) + "\"");
    // Only a vdisk known to be ordinary must have the snapshots directory; entries that were read
    // are checked below in either case.
    if (snapshot && !*snapshot) subdir(where + "/snapshots", v.snapshots);
    for (const Entry& e : v.snapshots.entries)
      sound_link(where + "/snapshots/" + e.name, e, kVDisks);
    datastore_link(v, where);
    member_records(v, where);
  }

  void datastore_link(const VDiskInfo& v, const std::string& where) {
    const std::string link = where + "/datastore";
    const std::string prefix = "../../Datastore/";
    if (!link_read(link, v.datastore)) return;
    const std::string& target = v.datastore.target;
    // rfind from position 0 matches only at the start: ../../Datastore/abc yields abc, while a
    // prefix further along in the target does not count.
    std::string ds = target.rfind(prefix, 0) == 0 ? target.substr(prefix.size()) : "";
    if (!valid_uuid_name(ds)) {
      problem(link, "points to " + printable(target) + " instead of " + prefix + "<uuid>");
      return;
    }
    if (!datastore_exists(ds)) {
      problem(link, "target Datastore/" + ds + " is missing");
      return;
    }
    const DatastoreInfo* d = find_datastore(store_, ds);
    if (d != nullptr && !d->busy && d->dir == FileState::kOk && d->vdisks.state == FileState::kOk &&
        !has_entry(d->vdisks, v.uuid))
      problem(link,
              "points to " + ds + " but Datastore/" + ds + "/vdisks/" + v.uuid + " is missing");
  }

  void member_records(const VDiskInfo& v, const std::string& where) {
    // A missing memberinfo goes on to the test for an empty members list, which words it as a lack
    // of member records.
    if (v.memberinfo.state != FileState::kOk && v.memberinfo.state != FileState::kMissing) {
      problem(where + "/memberinfo", std::string("directory ") + state_word(v.memberinfo.state));
      return;
    }
    if (v.members.empty()) problem(where, "no member record");
    for (const Entry& e : v.memberinfo.entries)
      named_dir(where + "/memberinfo/" + e.name, e, kNodes);
    std::optional<bool> snapshot = is_snapshot(v);
    for (const MemberRecord& m : v.members) {
      if (!valid_node_name(m.node)) continue;
      const std::string path = where + "/memberinfo/" + m.node;
      if (!node_exists(m.node))
        problem(path, "member record of node " + m.node + ", which the store does not hold");
      attrs(path, m.attrs, member_layout(), snapshot);
      nodestatus_link(m, path);
    }
  }

  void nodestatus_link(const MemberRecord& m, const std::string& path) {
    const std::string link = path + "/nodestatus";
    // A missing one is fine: it is made only for a member with frontends.
    if (!link_read(link, m.nodestatus)) return;
    // The link sits in a directory such as VDisk/abc/memberinfo/7, four deep, so four steps lead
    // up to the root.
    const std::string expected = "../../../../Node/" + m.node + "/status";
    if (m.nodestatus.target != expected) {
      problem(link, "points to " + printable(m.nodestatus.target) + " instead of " + expected);
      return;
    }
    // Both a node unknown to the store and one read without a status file leave the link dangling;
    // for a busy or unread node nothing can be said.
    const NodeInfo* n = find_node(store_, m.node);
    if (n == nullptr)
      problem(link, "target Node/" + m.node + "/status is missing");
    else if (!n->busy && n->dir == FileState::kOk &&
             n->attrs.at("status").state == FileState::kMissing)
      problem(link, "target Node/" + m.node + "/status is missing");
  }

  // Reports a lock only when lock_holder names a process and that process is gone; no path, no
  // holder or a living holder adds nothing.
  void stale_lock(LockKind kind, const std::string& name) {
    std::optional<std::string> path = lock_path(kind, name);
    if (!path || foreign_lock_entry(*path)) return;  // no daemon's leftover
    std::optional<pid_t> holder = lock_holder(*path);
    if (holder && !process_exists(*holder))
      problem(*path, "stale lock file: its holder, process " + std::to_string(*holder) +
                         ", no longer exists");
  }

  void stale_locks(const std::set<std::string>& local_nodes) {
    // The set joins the local nodes with those in the store, so a node found in both has its lock
    // looked at once. The names come from the listings, so busy objects are covered as well.
    std::set<std::string> nodes = local_nodes;
    for (const Entry& e : store_.node_top.entries)
      if (valid_node_name(e.name)) nodes.insert(e.name);
    for (const std::string& id : nodes) stale_lock(LockKind::kNode, id);
    for (const Entry& e : store_.datastore_top.entries)
      if (valid_uuid_name(e.name)) stale_lock(LockKind::kDatastore, e.name);
    for (const Entry& e : store_.vdisk_top.entries)
      if (valid_uuid_name(e.name)) stale_lock(LockKind::kVDisk, e.name);
  }

  const Store& store_;
};

}  // namespace

CheckResult check_store(const Store& store, const std::set<std::string>& local_nodes) {
  Checker checker(store);
  checker.run(local_nodes);
  return checker.result;
}

}  // namespace pellctl
