/*
 * Creates a datastore's directory in the store or completes an existing one. The parent
 * directories come first, then the lock, and under it the attributes, subdirectories and member
 * links. Both directories are synced last, after their entries exist.
 */
#include "datastore_seed.hpp"

#include "store_files.hpp"

namespace storeseed {

const std::vector<AttrSpec>& datastore_attributes() {
  static const std::vector<AttrSpec> specs = {
      {"name", Kind::kText, 32, ""},
      {"description", Kind::kText, 32, ""},
      {"sector_size", Kind::kUnsigned, 32, "512"},
      {"replicas", Kind::kUnsigned, 16, "1"},
      {"stripes", Kind::kUnsigned, 16, "1"},
      {"overcommit", Kind::kUnsigned, 8, "0"},
  };
  return specs;
}

void seed_datastore(const std::string& work, const DatastoreSeed& seed, int lock_timeout_ms) {
  make_dir(work);
  make_dir(work + "/Datastore");
  // A named local, so it lives until the function returns, past the final sync.
  LockFile lock("/tmp/DS-" + seed.uuid, lock_timeout_ms);
  const std::string path = work + "/Datastore/" + seed.uuid;
  make_dir(path);
  Dir dir(path);
  dir.write_value("uuid", seed.uuid);
  write_attributes(dir, datastore_attributes(), seed.values);
  dir.make_subdir("vdisks");
  dir.make_subdir("members");
  Dir members(path + "/members");
  // The target is relative to members/: three levels up from Datastore/<uuid>/members is the work
  // directory.
  for (const std::string& id : seed.members) members.make_link(id, "../../../Node/" + id);
  members.sync();
  dir.sync();
}

}  // namespace storeseed
