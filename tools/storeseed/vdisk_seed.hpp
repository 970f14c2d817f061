#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "attributes.hpp"

namespace storeseed {

// A local node's vdisk: VDisk/<uuid>/ with its attributes and member list,
// the node's member record memberinfo/<id>/ with its frontend file and
// nodestatus link, the node's vdisks/<uuid> link, and optionally the
// vdisk's transaction_id.
struct VDiskSeed {
  std::string uuid;
  std::string node;                                   // decimal id of the member node
  std::map<std::string, std::string> values;          // attribute -> stored form
  std::optional<std::vector<std::string>> members;    // membership, in order
  std::optional<std::vector<std::string>> frontends;  // dotted quads, in order
  std::optional<std::string> parent;                  // set: a snapshot of this vdisk
  std::optional<std::string> snaptime;                // "YY-MM-DD_HH.MM.SS"
  std::optional<std::string> transaction_id;
  bool leave_transaction = false;  // remove transaction_id
};

// The vdisk's own attributes and those of its member record; together the
// attribute options of the vdisk subcommand.
const std::vector<AttrSpec>& vdisk_attributes();
const std::vector<AttrSpec>& vdisk_member_attributes();
const std::vector<AttrSpec>& vdisk_options();

// A snapshot time as the store holds it: six numbers "%d-%d-%d_%d.%d.%d";
// throws UsageError otherwise.
std::string snaptime_text(const std::string& given);

// Writes the vdisk under its lock /tmp/VDISK-<uuid> and then the node's link
// under /tmp/NODE-<id>, one lock at a time inside the vdisk's, like the
// daemon. Given values are written; attributes without a file yet get their
// first default; the rest stay. highest_gen_count, unless given, is raised
// to the member's membership_gen_count. The node's directory must exist.
// Throws SeedError.
void seed_vdisk(const std::string& work, const VDiskSeed& seed, int lock_timeout_ms);

}  // namespace storeseed
