#include "store_reader.hpp"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

namespace pellctl {

namespace {

// Vdisks are read by up to this many threads, each with one lock at a time:
// reading them is almost all system calls on small files, which the cores
// serve side by side.
constexpr unsigned kMaxVDiskReaders = 4;
// Fewer vdisks than this a thread are not worth one.
constexpr size_t kVDisksPerReader = 64;

AttrMap read_attrs(int dirfd, const std::vector<LayoutAttr>& layout, const ReadOptions& options) {
  AttrMap attrs;
  for (const LayoutAttr& a : layout)
    if (options.whole || a.shown) attrs[a.layout.name] = read_attr(dirfd, a.layout);
  return attrs;
}

bool node_order(const NodeInfo& a, const NodeInfo& b) { return node_id_less(a.id, b.id); }

// The directories of a top listing whose names may name an object; the
// others are only reported by check.
std::vector<std::string> dir_names(const Listing& top, bool (*valid)(const std::string&)) {
  std::vector<std::string> names;
  for (const Entry& e : top.entries)
    if (e.kind == EntryKind::kDir && valid(e.name)) names.push_back(e.name);
  return names;
}

// Opens an object's directory inside its top directory: kOk or why not.
FileState open_object(int top_fd, const std::string& name, OwnedFd& out) {
  out = open_dir(top_fd, name);
  if (!out.valid())
    return errno == ENOENT    ? FileState::kMissing
           : errno == ENOTDIR ? FileState::kMalformed
                              : FileState::kUnreadable;
  return FileState::kOk;
}

// With the object's lock held, opens its directory: false, with the object
// marked busy or its directory's state set, when it cannot be read.
template <typename Info>
bool enter(const ReaderLock& lock, int top_fd, const std::string& name, Info& info, OwnedFd& dir) {
  if (!lock.held()) {
    info.busy = true;
    return false;
  }
  info.dir = open_object(top_fd, name, dir);
  return info.dir == FileState::kOk;
}

unsigned vdisk_readers(size_t count) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t wanted = std::max<size_t>(1, count / kVDisksPerReader);
  return static_cast<unsigned>(std::min<size_t>({cores, kMaxVDiskReaders, wanted}));
}

// The vdisks named, in that order.
std::vector<VDiskInfo> read_vdisks(int top_fd, const std::vector<std::string>& uuids,
                                   const ReadOptions& options) {
  std::vector<VDiskInfo> vdisks(uuids.size());
  std::atomic<size_t> next{0};
  auto reader = [&] {
    for (size_t i; (i = next.fetch_add(1)) < uuids.size();)
      vdisks[i] = read_vdisk(top_fd, uuids[i], options);
  };
  std::vector<std::thread> helpers;
  for (unsigned n = 1; n < vdisk_readers(uuids.size()); ++n) {
    try {
      helpers.emplace_back(reader);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the ones we have do the rest
    }
  }
  reader();
  for (std::thread& helper : helpers) helper.join();
  return vdisks;
}

}  // namespace

NodeInfo read_node(int top_fd, const std::string& id, const ReadOptions& options) {
  NodeInfo node;
  node.id = id;
  ReaderLock lock(LockKind::kNode, id, options.lock_timeout_ms);
  OwnedFd dir;
  if (!enter(lock, top_fd, id, node, dir)) return node;
  node.attrs = read_attrs(dir.get(), node_layout(), options);
  node.vdisks = list_dir(dir.get(), "vdisks", options.whole);
  return node;
}

DatastoreInfo read_datastore(int top_fd, const std::string& uuid, const ReadOptions& options) {
  DatastoreInfo ds;
  ds.uuid = uuid;
  ReaderLock lock(LockKind::kDatastore, uuid, options.lock_timeout_ms);
  OwnedFd dir;
  if (!enter(lock, top_fd, uuid, ds, dir)) return ds;
  ds.attrs = read_attrs(dir.get(), datastore_layout(), options);
  ds.members = list_dir(dir.get(), "members", options.whole);
  ds.vdisks = list_dir(dir.get(), "vdisks", options.whole);
  return ds;
}

VDiskInfo read_vdisk(int top_fd, const std::string& uuid, const ReadOptions& options) {
  VDiskInfo vdisk;
  vdisk.uuid = uuid;
  // Member records are written under the vdisk's lock too.
  ReaderLock lock(LockKind::kVDisk, uuid, options.lock_timeout_ms);
  OwnedFd dir;
  if (!enter(lock, top_fd, uuid, vdisk, dir)) return vdisk;
  vdisk.attrs = read_attrs(dir.get(), vdisk_layout(), options);
  vdisk.snapshots = list_dir(dir.get(), "snapshots", options.whole);
  vdisk.datastore = read_link(dir.get(), "datastore");
  vdisk.memberinfo = list_dir(dir.get(), "memberinfo");
  if (vdisk.memberinfo.state != FileState::kOk) return vdisk;
  OwnedFd mbtop = open_dir(dir.get(), "memberinfo");
  if (!mbtop.valid()) {
    vdisk.memberinfo.state = FileState::kUnreadable;
    return vdisk;
  }
  for (const Entry& e : vdisk.memberinfo.entries) {
    if (e.kind != EntryKind::kDir) continue;
    OwnedFd mb = open_dir(mbtop.get(), e.name);
    if (!mb.valid()) continue;
    MemberRecord& record = vdisk.members.emplace_back();
    record.node = e.name;
    record.attrs = read_attrs(mb.get(), member_layout(), options);
    if (options.whole) record.nodestatus = read_link(mb.get(), "nodestatus");
  }
  return vdisk;
}

Store read_store(const std::string& work, const ReadOptions& options) {
  Store store;
  store.work = work;
  OwnedFd top = open_dir(AT_FDCWD, work);
  if (!top.valid()) {
    store.state = errno == ENOENT ? FileState::kMissing : FileState::kUnreadable;
    store.error = std::string("cannot open ") + work + ": " + strerror(errno);
    return store;
  }
  store.node_top = list_dir(top.get(), "Node");
  store.datastore_top = list_dir(top.get(), "Datastore");
  store.vdisk_top = list_dir(top.get(), "VDisk");

  if (options.nodes && store.node_top.state == FileState::kOk) {
    OwnedFd fd = open_dir(top.get(), "Node");
    for (const std::string& id : dir_names(store.node_top, valid_node_name))
      store.nodes.push_back(read_node(fd.get(), id, options));
    std::sort(store.nodes.begin(), store.nodes.end(), node_order);
  }
  if (options.datastores && store.datastore_top.state == FileState::kOk) {
    OwnedFd fd = open_dir(top.get(), "Datastore");
    for (const std::string& uuid : dir_names(store.datastore_top, valid_uuid_name))
      store.datastores.push_back(read_datastore(fd.get(), uuid, options));
  }
  if (options.vdisks && store.vdisk_top.state == FileState::kOk) {
    OwnedFd fd = open_dir(top.get(), "VDisk");
    std::vector<std::string> uuids = dir_names(store.vdisk_top, valid_uuid_name);
    const std::vector<std::string>& only = options.only_vdisks;
    if (!only.empty()) {
      std::erase_if(uuids, [&](const std::string& uuid) {
        return std::find(only.begin(), only.end(), uuid) == only.end();
      });
    }
    store.vdisks = read_vdisks(fd.get(), uuids, options);
  }
  return store;
}

}  // namespace pellctl
