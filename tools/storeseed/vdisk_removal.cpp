/*
 * Takes a node out of a vdisk in two steps, first the member record and then the node's link,
 * deleting the vdisk itself once no member record remains.
 */
#include "vdisk_removal.hpp"

#include "store_files.hpp"

namespace storeseed {

void remove_vdisk(const std::string& work, const VDiskRemoval& removal, int lock_timeout_ms) {
  LockFile vdisk_lock("/tmp/VDISK-" + removal.uuid, lock_timeout_ms);
  const std::string path = work + "/VDisk/" + removal.uuid;
  const std::string members = path + "/memberinfo";
  remove_tree(members + "/" + removal.node);
  if (has_entries(members)) {
    sync_dir_if_present(members);
  } else {
    // The last member has gone: so does the vdisk.
    remove_tree(path);
    sync_dir_if_present(work + "/VDisk");
  }

  // The vdisk's lock is still held here. seed_vdisk nests the two in the same order, so neither
  // can wait on the other in a circle.
  LockFile node_lock("/tmp/NODE-" + removal.node, lock_timeout_ms);
  const std::string links = work + "/Node/" + removal.node + "/vdisks";
  remove_tree(links + "/" + removal.uuid);
  sync_dir_if_present(links);
}

}  // namespace storeseed
