#pragma once

#include <string>

namespace storeseed {

// A local node leaving a vdisk, as the component that deletes the node's
// vdisk does it.
struct VDiskRemoval {
  std::string uuid;
  std::string node;  // decimal id of the member node
};

// Under the vdisk's lock /tmp/VDISK-<uuid>: removes the node's member record
// memberinfo/<id>/, and the whole VDisk/<uuid>/ when no member record is
// left (links inside are removed, never followed). Then, under the node's
// lock /tmp/NODE-<id> taken inside the vdisk's, removes the node's
// vdisks/<uuid> link. Pieces already gone are fine, so a second run changes
// nothing. Throws SeedError.
void remove_vdisk(const std::string& work, const VDiskRemoval& removal, int lock_timeout_ms);

}  // namespace storeseed
