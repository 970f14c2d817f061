#pragma once

// pellctl forget: takes nodes out of this host's store, as the daemon takes
// a departed member away, under the same locks and with the daemon's own
// store operations.

#include <string>
#include <vector>

#include "model.hpp"

namespace pellctl {

// What forgetting one node removes, read from the store beforehand.
struct ForgetPlan {
  std::string node;
  bool node_dir = false;                // Node/<id> exists
  std::vector<std::string> vdisks;      // its member records (or node links)
  std::vector<std::string> last_of;     // those vdisks of which it is the last member
  std::vector<std::string> datastores;  // whose members list it
  std::vector<std::string> emptied;     // those of which it is the last member
  bool empty() const { return !node_dir && vdisks.empty() && datastores.empty(); }
};

ForgetPlan plan_forget(const Store& store, const std::string& node);

// Why `node` must not be forgotten, or empty: a local node never; without
// `force` neither a node whose last ping is within 3 x heartbeat_interval
// nor one whose lock is held.
std::string forget_refusal(const Store& store, const Context& context, const std::string& node,
                           bool force);

// The lines of what the plan removes: "would remove ..." or "removed ...".
std::vector<std::string> plan_lines(const ForgetPlan& plan, bool done);

// The command: every node checked first, and none forgotten when one is
// refused; `nodes` are valid node ids. Its exit status.
int forget_command(const std::vector<std::string>& nodes, bool force, bool dry_run);

// Carries out the plan; false when a step failed (the store operation's line
// says why; the rest of the node is left for a second run).
bool forget_node(const ForgetPlan& plan);

}  // namespace pellctl
