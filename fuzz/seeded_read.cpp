/*
 * Puts a store together from two sources: objects an input left alone are copied from an earlier
 * read of the seeded store, the others are read from the work directory. One template does this
 * for nodes, datastores and vdisks, steered by member pointers and functions that stand for the
 * kind. The listing settles which objects exist; after that each object's own path settles where
 * it comes from.
 */
#include "seeded_read.hpp"

#include <fcntl.h>

#include <algorithm>

#include "store_files.hpp"
#include "store_reader.hpp"

namespace fuzz {

namespace {

// One kind of object: its top directory, where a read keeps that
// directory's listing and the objects, and how one is named, checked and read.
template <typename Info>
struct Kind {
  const char* top;
  pellctl::Listing pellctl::Store::*listing;
  std::vector<Info> pellctl::Store::*objects;
  std::string Info::*key;
  bool (*valid)(const std::string&);
  Info (*read)(int top_fd, const std::string& name, const pellctl::ReadOptions& options);
};

// A linear search by the kind's key. The pointer aims into the vector in `seeded`, so it is good
// only while that vector stands unchanged; null means the seed has no such object.
template <typename Info>
const Info* seeded_object(const pellctl::Store& seeded, const Kind<Info>& kind,
                          const std::string& name) {
  for (const Info& info : seeded.*kind.objects)
    if (info.*kind.key == name) return &info;
  return nullptr;
}

// The kind's listing and objects into `store`, each taken from `seeded` where
// unchanged and read anew otherwise.
template <typename Info>
void read_kind(int work_fd, const pellctl::Store& seeded, const Unchanged& unchanged,
               const Kind<Info>& kind, pellctl::Store& store) {
  const std::string top = kind.top;
  // A change below the top directory makes the top count as changed too: after a write to
  // VDisk/A/size, VDisk is listed again while VDisk/B can still be copied.
  store.*kind.listing =
      unchanged(top) ? seeded.*kind.listing : pellctl::list_dir(work_fd, top, true);
  const pellctl::Listing& listing = store.*kind.listing;
  // The state stays in the store's listing for the caller to see, with no objects beside it.
  if (listing.state != pellctl::FileState::kOk) return;
  OwnedFd top_fd = pellctl::open_dir(work_fd, top);
  for (const pellctl::Entry& e : listing.entries) {
    if (e.kind != pellctl::EntryKind::kDir || !kind.valid(e.name)) continue;
    // Being in the seed comes first: a directory the input made has no seeded copy, so it is read
    // even if `unchanged` would say true.
    const Info* before = seeded_object(seeded, kind, e.name);
    (store.*kind.objects)
        .push_back(before != nullptr && unchanged(top + "/" + e.name)
                       ? *before
                       : kind.read(top_fd.get(), e.name, pellctl::ReadOptions{}));
  }
}

}  // namespace

pellctl::Store read_over_seeded(const std::string& work, const pellctl::Store& seeded,
                                const Unchanged& unchanged) {
  OwnedFd work_fd = pellctl::open_dir(AT_FDCWD, work);
  // Why a work directory cannot be read is the reader's to say.
  if (!work_fd.valid()) return pellctl::read_store(work);
  pellctl::Store store;
  store.work = work;
  read_kind(
      work_fd.get(), seeded, unchanged,
      Kind<pellctl::NodeInfo>{"Node", &pellctl::Store::node_top, &pellctl::Store::nodes,
                              &pellctl::NodeInfo::id, pellctl::valid_node_name, pellctl::read_node},
      store);
  // Objects are pushed in the order of the listing; nodes alone are then reordered, by id.
  std::sort(store.nodes.begin(), store.nodes.end(),
            [](const pellctl::NodeInfo& a, const pellctl::NodeInfo& b) {
              return pellctl::node_id_less(a.id, b.id);
            });
  read_kind(work_fd.get(), seeded, unchanged,
            Kind<pellctl::DatastoreInfo>{"Datastore", &pellctl::Store::datastore_top,
                                         &pellctl::Store::datastores, &pellctl::DatastoreInfo::uuid,
                                         pellctl::valid_uuid_name, pellctl::read_datastore},
            store);
  read_kind(work_fd.get(), seeded, unchanged,
            Kind<pellctl::VDiskInfo>{"VDisk", &pellctl::Store::vdisk_top, &pellctl::Store::vdisks,
                                     &pellctl::VDiskInfo::uuid, pellctl::valid_uuid_name,
                                     pellctl::read_vdisk},
            store);
  return store;
}

}  // namespace fuzz
