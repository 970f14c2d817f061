/*
 * Renders a store that was already read, plus the results of a check, as one text of gauges.
 * metrics_text walks the same lists again for each family, because the format keeps a family's
 * samples together under its heading. The time, the local nodes and the heartbeat interval come
 * from the Context, the problem and busy counts from the caller. An absent lastping or
 * highest_gen_count gives no sample rather than a 0 that would pass for a real value.
 */
#include "store_metrics.hpp"

#include <map>

#include "display.hpp"
#include "exposition.hpp"
#include "node_digest.hpp"

namespace pellctl {

namespace {

// Must come before the samples of the same name, as the text format wants the type ahead of them.
void gauge(Exposition& out, const char* name, const char* help) { out.family(name, "gauge", help); }

}  // namespace

std::string metrics_text(const Store& store, const Context& context, size_t problems,
                         size_t busy) {
  Exposition out;
  // Preset to 0 so that a state no node is in still has a sample and its series does not vanish.
  std::map<std::string, uint64_t> by_state = {
      {"local", 0}, {"alive", 0}, {"silent", 0}, {"busy", 0}};
  for (const NodeInfo& n : store.nodes)
    if (valid_node_name(n.id)) by_state[state_word(node_state(n, context))]++;
  gauge(out, "pell_nodes", "Nodes in the store, by state.");
  for (const auto& [state, count] : by_state) out.sample("pell_nodes", {{"state", state}}, count);

  uint64_t datastores = 0, vdisks = 0, snapshots = 0;
  // The bool adds 1 for a valid name and 0 otherwise.
  for (const DatastoreInfo& d : store.datastores) datastores += valid_uuid_name(d.uuid);
  for (const VDiskInfo& v : store.vdisks) {
    if (!valid_uuid_name(v.uuid)) continue;
    vdisks++;
    // Where is_snapshot cannot tell, the vdisk is counted above but not as a snapshot.
    snapshots += is_snapshot(v).value_or(false);
  }
  gauge(out, "pell_datastores", "Datastores in the store.");
  out.sample("pell_datastores", {}, datastores);
  gauge(out, "pell_vdisks", "VDisks in the store, snapshots included.");
  out.sample("pell_vdisks", {}, vdisks);
  gauge(out, "pell_snapshots", "VDisks in the store that are snapshots.");
  out.sample("pell_snapshots", {}, snapshots);

  // A point in time, not an age: a file read long after it was written still
  // tells the truth, and the query computes the age.
  gauge(out, "pell_node_last_ping_timestamp_seconds",
        "When the node's last ping arrived, in seconds since the epoch.");
  for (const NodeInfo& n : store.nodes) {
    std::optional<unsigned long long> last = number_of(n.attrs, "lastping");
    if (valid_node_name(n.id) && last)
      out.sample("pell_node_last_ping_timestamp_seconds", {{"node", n.id}}, uint64_t{*last});
  }
  // A node without a readable lastping has no timestamp above; this tells
  // the alert about it. Local nodes are not pinged through the store.
  gauge(out, "pell_node_last_ping_missing",
        "1 when the store holds no readable lastping for the node, else 0.");
  for (const NodeInfo& n : store.nodes) {
    // A busy node is skipped so that a held lock is not reported as a missing ping.
    if (!valid_node_name(n.id) || n.busy || context.local_nodes.count(n.id) != 0) continue;
    const bool missing = !number_of(n.attrs, "lastping");
    out.sample("pell_node_last_ping_missing", {{"node", n.id}}, uint64_t{missing});
  }
  gauge(out, "pell_node_state_digest",
        "Digest of the node's announced state as this store holds it; equal where hosts agree.");
  const std::map<std::string, uint64_t> digests = node_digests(store);
  for (const NodeInfo& n : store.nodes) {
    // A node without an entry gets no sample, since a 0 would look like a digest.
    auto it = digests.find(n.id);
    if (it != digests.end()) out.sample("pell_node_state_digest", {{"node", n.id}}, it->second);
  }
  gauge(out, "pell_heartbeat_interval_seconds",
        "heartbeat_interval: a node silent for 3 of them counts as silent.");
  out.sample("pell_heartbeat_interval_seconds", {},
             static_cast<uint64_t>(context.heartbeat_interval));
  gauge(out, "pell_vdisk_members", "Member records of the vdisk.");
  // Members are counted only where the directory was read; elsewhere an empty vector would pass
  // for a vdisk with no members.
  for (const VDiskInfo& v : store.vdisks)
    if (valid_uuid_name(v.uuid) && !v.busy && v.dir == FileState::kOk)
      out.sample("pell_vdisk_members", {{"vdisk", v.uuid}}, uint64_t{v.members.size()});
  gauge(out, "pell_vdisk_highest_generation", "Highest membership generation count of the vdisk.");
  for (const VDiskInfo& v : store.vdisks) {
    std::optional<unsigned long long> gen = number_of(v.attrs, "highest_gen_count");
    if (valid_uuid_name(v.uuid) && gen)
      out.sample("pell_vdisk_highest_generation", {{"vdisk", v.uuid}}, uint64_t{*gen});
  }
  gauge(out, "pell_check_problems", "Problems that pellctl check reports.");
  out.sample("pell_check_problems", {}, uint64_t{problems});
  gauge(out, "pell_check_busy_objects",
        "Objects that pellctl check left unchecked: their lock stayed held by a live process.");
  out.sample("pell_check_busy_objects", {}, uint64_t{busy});
  gauge(out, "pell_metrics_written_timestamp_seconds",
        "When pellctl metrics read the store, in seconds since the epoch.");
  // The Context's time is used and not the clock, so time spent rendering does not make the data
  // look newer.
  out.sample("pell_metrics_written_timestamp_seconds", {}, static_cast<uint64_t>(context.now));
  return out.text();
}

}  // namespace pellctl
