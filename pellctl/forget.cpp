#include "forget.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

#include "cli.hpp"
#include "config.hpp"
#include "display.hpp"
#include "local_nodes.hpp"
#include "misc.hpp"
#include "object.hpp"
#include "store_lock.hpp"
#include "store_reader.hpp"
#include "syslog.hpp"

namespace pellctl {

namespace {

bool lists(const Listing& listing, const std::string& name) {
  return find_entry(listing, name) != nullptr;
}

bool only(const Listing& listing, const std::string& name) {
  return listing.entries.size() == 1 && listing.entries[0].name == name;
}

// A header as the node's own datagrams carry it: the daemon's removals take
// the departed member's id from there.
Hdr header_of(uint32_t nodeid, uint8_t type) {
  Hdr hdr = {};
  hdr.uid = nodeid;
  hdr.type = type;
  return hdr;
}

// As the daemon drops a member from a vdisk it no longer announces: under
// the vdisk's lock, its record loaded, then VDiskGone (which removes the
// vdisk once no member record is left).
bool drop_member(const Hdr& hdr, const std::string& uuid) {
  VDisk vdisk;
  memcpy(vdisk.vde.uuid, uuid.data(), std::min(uuid.size(), sizeof(vdisk.vde.uuid)));
  if (VDiskInit(&vdisk, nullptr) < 0) return false;
  StoreLock lock = StoreLock::vdisk(&vdisk);
  return lock.held() && VDiskLoad(nullptr, &vdisk) == 0 && VDiskGone(&hdr, &vdisk) == 0;
}

// As the daemon takes a node out of its datastore on a DS_PING without one:
// the datastore's link to it under the datastore's lock (the datastore goes
// with its last member), then the node's link under the node's.
bool leave_datastores(const Hdr& hdr, const std::vector<std::string>& datastores) {
  const std::string nodeuuid = std::to_string(hdr.uid);
  bool ok = true;
  for (const std::string& ds : datastores) {
    StoreLock lock = StoreLock::datastore(ds.c_str());
    ok = lock.held() && DatastoreUpdate_UnrefNode(ds.c_str(), nodeuuid.c_str()) == 0 && ok;
  }
  StoreLock lock = StoreLock::node(hdr.uid);
  return lock.held() && NodeUpdate_UnrefDatastore(&hdr) == 0 && ok;
}

// While it lives, the store operations' warnings and errors go to standard
// error; what they announce at lower levels is left out.
class LinesToStderr {
 public:
  LinesToStderr() {
    syslog_set_sink([](int priority, std::string_view line) {
      if (priority <= LOG_WARNING)
        fprintf(stderr, "pellctl: %.*s\n", static_cast<int>(line.size()), line.data());
    });
  }
  ~LinesToStderr() { syslog_set_sink({}); }
  LinesToStderr(const LinesToStderr&) = delete;
  LinesToStderr& operator=(const LinesToStderr&) = delete;
};

bool remove_node_dir(uint32_t nodeid) {
  const std::string path = cfg_work_directory + "/Node/" + std::to_string(nodeid);
  StoreLock lock = StoreLock::node(nodeid);
  return lock.held() && rm_fr(path.c_str()) == 0;
}

}  // namespace

ForgetPlan plan_forget(const Store& store, const std::string& node) {
  ForgetPlan plan;
  plan.node = node;
  const NodeInfo* info = find_node(store, node);
  plan.node_dir = info != nullptr;
  for (const VDiskInfo& v : store.vdisks) {
    const bool linked = info != nullptr && lists(info->vdisks, v.uuid);
    // A name no datagram could carry is no vdisk the daemon's operations take.
    if ((!lists(v.memberinfo, node) && !linked) || !valid_uuid_name(v.uuid)) continue;
    plan.vdisks.push_back(v.uuid);
    if (only(v.memberinfo, node) || v.memberinfo.entries.empty()) plan.last_of.push_back(v.uuid);
  }
  for (const DatastoreInfo& d : store.datastores) {
    if (!lists(d.members, node) || !valid_uuid_name(d.uuid)) continue;
    plan.datastores.push_back(d.uuid);
    if (only(d.members, node)) plan.emptied.push_back(d.uuid);
  }
  return plan;
}

std::string forget_refusal(const Store& store, const Context& context, const std::string& node,
                           bool force) {
  if (context.local_nodes.count(node) != 0)
    return "a local node of this host (" + cfg_local_nodes + ")";
  if (force) return "";
  const NodeInfo* info = find_node(store, node);
  if (info == nullptr) return "";
  if (info->busy) return "its lock is held: it is being written";
  const std::optional<long long> age = ping_age(*info, context);
  const long long window = 3LL * context.heartbeat_interval;
  if (age && *age <= window)
    return "its last ping came " + std::to_string(*age) +
           " s ago, within 3 x heartbeat_interval (" + std::to_string(window) + " s)";
  return "";
}

std::vector<std::string> plan_lines(const ForgetPlan& plan, bool done) {
  const std::string head = "node " + plan.node + ": " + (done ? "removed " : "would remove ");
  std::vector<std::string> out;
  auto has = [](const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
  };
  for (const std::string& v : plan.vdisks) {
    out.push_back(head + "member record VDisk/" + v + "/memberinfo/" + plan.node +
                  (plan.node_dir ? " and link Node/" + plan.node + "/vdisks/" + v : ""));
    if (has(plan.last_of, v)) out.push_back(head + "vdisk VDisk/" + v + " (no member left)");
  }
  for (const std::string& d : plan.datastores) {
    out.push_back(head + "datastore membership Datastore/" + d + "/members/" + plan.node +
                  (plan.node_dir ? " and link Node/" + plan.node + "/datastoremember" : ""));
    if (has(plan.emptied, d))
      out.push_back(head + "datastore Datastore/" + d + " (no member left)");
  }
  if (plan.node_dir) out.push_back(head + "Node/" + plan.node);
  return out;
}

bool forget_node(const ForgetPlan& plan) {
  const uint32_t nodeid = static_cast<uint32_t>(strtoul(plan.node.c_str(), nullptr, 10));
  const Hdr vdisk_hdr = header_of(nodeid, PING);
  bool ok = true;
  for (const std::string& v : plan.vdisks) ok = drop_member(vdisk_hdr, v) && ok;
  // The rest waits until no vdisk lists the node any more, so that a failed
  // step leaves the node's own entries for the next run to find.
  if (!ok || !leave_datastores(header_of(nodeid, DS_PING), plan.datastores)) return false;
  return !plan.node_dir || remove_node_dir(nodeid);
}

int forget_command(const std::vector<std::string>& nodes, bool force, bool dry_run) {
  // The daemon removes the lock files of other uids at once: a removal under
  // such a lock would not exclude it.
  if (!dry_run && !lock_uid_trusted(geteuid())) {
    fprintf(stderr,
            "pellctl: forget needs a uid of lock_trusted_uids (%s): the store's locks of uid %u "
            "would not hold\n",
            printable(cfg_lock_trusted_uids).c_str(), static_cast<unsigned>(geteuid()));
    return kExitFailed;
  }
  std::string error;
  std::optional<std::set<std::string>> local = read_local_nodes(cfg_local_nodes, error);
  if (!local) {
    fprintf(stderr, "pellctl: cannot tell the local nodes (%s): no node forgotten\n",
            printable(error).c_str());
    return kExitFailed;
  }
  Context context;
  context.now = time(nullptr);
  context.heartbeat_interval = cfg_heartbeat_interval;
  context.local_nodes = std::move(*local);
  const Store store = read_store(cfg_work_directory);
  if (store.state != FileState::kOk) {
    fprintf(stderr, "pellctl: cannot read the store: %s\n", printable(store.error).c_str());
    return kExitFailed;
  }
  const std::set<std::string> wanted(nodes.begin(), nodes.end());
  bool refused = false;
  for (const std::string& node : wanted) {
    const std::string why = forget_refusal(store, context, node, force);
    if (why.empty()) continue;
    fprintf(stderr, "pellctl: node %s is not forgotten: %s\n", node.c_str(),
            printable(why).c_str());
    refused = true;
  }
  if (refused) {
    fprintf(stderr, "pellctl: no node forgotten\n");
    return kExitFailed;
  }
  int status = kExitOk;
  for (const std::string& node : wanted) {
    const ForgetPlan plan = plan_forget(store, node);
    if (plan.empty()) {
      fprintf(stderr, "pellctl: node %s: the store holds nothing of it\n", node.c_str());
      status = kExitFailed;
      continue;
    }
    bool ok = true;
    if (!dry_run) {
      LinesToStderr lines;
      ok = forget_node(plan);
    }
    if (!ok) {
      fprintf(stderr, "pellctl: node %s: not all of it could be removed; run forget again\n",
              node.c_str());
      status = kExitFailed;
      continue;
    }
    for (const std::string& line : plan_lines(plan, !dry_run))
      printf("%s\n", printable(line).c_str());
  }
  return status;
}

}  // namespace pellctl
