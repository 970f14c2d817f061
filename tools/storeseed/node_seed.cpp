/*
 * Creates or refreshes one node's directory in the state store from a table of attributes and a
 * set of given values. The parent directories are made first, then everything inside the node's
 * own directory is written while its lock file is held. A single directory sync closes the batch,
 * so a new write belongs before it.
 */
#include "node_seed.hpp"

#include "store_files.hpp"

namespace storeseed {

// Built on the first call and shared by later ones. ipaddr and lastping are the two entries with
// no default.
const std::vector<AttrSpec>& node_attributes() {
  static const std::vector<AttrSpec> specs = {
      {"version", Kind::kVersion, 0, "v1.8"},
      {"nodestatus", Kind::kUnsigned, 8, "0"},
      {"vendor", Kind::kText, 32, ""},
      {"model", Kind::kText, 32, ""},
      {"freespace", Kind::kUnsigned, 32, "0"},
      {"utilization", Kind::kUnsigned, 32, "0"},
      {"revision", Kind::kText, 24, ""},
      {"serial", Kind::kText, 64, ""},
      {"hbtl", Kind::kText, 32, ""},
      {"performance", Kind::kUnsigned, 8, "0"},
      {"hostid", Kind::kUnsigned, 16, "0"},
      // With node status 1 the node's size is its backup channel's address
      // and `size` holds 0.
      {"size", Kind::kUnsigned, 32, "0"},
      {"backupchannel", Kind::kAddress, 0, "0.0.0.0"},
      {"allocatedspace", Kind::kUnsigned, 32, "0"},
      {"curvdisks", Kind::kUnsigned, 32, "0"},
      {"curvdisksforctrl", Kind::kUnsigned, 32, "0"},
      {"maxvdisksforctrl", Kind::kUnsigned, 32, "0"},
      {"memtotal", Kind::kUnsigned, 32, "0"},
      {"memavail", Kind::kUnsigned, 32, "0"},
      {"ipaddr", Kind::kAddress, 0, std::nullopt},
      {"lastping", Kind::kUnsigned, 64, std::nullopt},
  };
  return specs;
}

void seed_node(const std::string& work, const NodeSeed& seed, int lock_timeout_ms) {
  make_dir(work);
  make_dir(work + "/Node");
  LockFile lock("/tmp/NODE-" + seed.id, lock_timeout_ms);
  const std::string path = work + "/Node/" + seed.id;
  make_dir(path);
  // Declared after the lock, so it is destroyed first: the directory is closed before the lock
  // file goes.
  Dir dir(path);
  dir.make_subdir("vdisks");
  dir.write_value("uuid", seed.id);
  dir.write_value("status", "1");
  write_attributes(dir, node_attributes(), seed.values);
  // An empty string still writes a file holding just a newline. If leave_datastore is set as well,
  // the removal comes second and wins.
  if (seed.datastore) dir.write_value("datastoremember", *seed.datastore);
  if (seed.leave_datastore) dir.remove("datastoremember");
  dir.sync();
}

}  // namespace storeseed
