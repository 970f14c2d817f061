/*
 * Wraps the store's lock calls in movable guards. Each factory takes one lock and hands the call's
 * result to the constructor, together with the way to release it, and unlock() later uses that to
 * give the lock back. Two file-wide variables track what is held, so that asserts can enforce the
 * nesting: a vdisk lock may have one more lock inside it, which may not be a vdisk lock, and the
 * inner one is released first.
 */
#include "store_lock.hpp"

#include <utility>

#include "invariant.hpp"
#include "store_internal.hpp"

namespace {

// The store locks the daemon holds through guards, outermost first.
constexpr int kMaxHeld = 2;
int held_count = 0;
// Has a meaning only while held_count is above 0; each new outermost lock sets it afresh.
bool outer_is_vdisk = false;

}  // namespace

StoreLock::StoreLock(int result, Release release, Level level, uint32_t id, const void* what)
    : result_(result), id_(id), what_(what) {
  if (result != 0) return;
  // The nesting rule is checked once the lock is had: the attempt itself
  // is what the caller asked for and logged as such.
  PELLD_ASSERT(held_count < kMaxHeld);
  // Under a vdisk lock a datastore lock passes; a second vdisk lock fails, and so does anything
  // taken inside a leaf lock.
  PELLD_ASSERT(held_count == 0 || (outer_is_vdisk && level != Level::kVDisk));
  if (held_count == 0) outer_is_vdisk = level == Level::kVDisk;
  // The count before the increment: 0 for the outer lock, 1 for the inner.
  depth_ = static_cast<uint8_t>(held_count++);
  release_ = release;
}

StoreLock::StoreLock(StoreLock&& other) noexcept
    : result_(other.result_),
      release_(std::exchange(other.release_, Release::kNone)),
      depth_(other.depth_),
      id_(other.id_),
      what_(other.what_) {}

StoreLock& StoreLock::operator=(StoreLock&& other) noexcept {
  if (this != &other) {
    // The lock given up here must be the innermost. If the other guard's lock was taken after it,
    // 2 are held while depth_ is 0, and unlock() asserts.
    unlock();
    result_ = other.result_;
    release_ = std::exchange(other.release_, Release::kNone);
    depth_ = other.depth_;
    id_ = other.id_;
    what_ = other.what_;
  }
  return *this;
}

StoreLock StoreLock::node(uint32_t nodeid) {
  return {NodeLock(nodeid), Release::kNodeId, Level::kLeaf, nodeid, nullptr};
}

// Only the pointer is kept, so the text must outlive the guard; the same goes for the other
// factories that take a pointer.
StoreLock StoreLock::node(const char* nodeuuid) {
  return {NodeLockStr(nodeuuid), Release::kNodeText, Level::kLeaf, 0, nodeuuid};
}

StoreLock StoreLock::datastore(const DatastoreEntry* dse) {
  return {DatastoreLock(dse), Release::kDseEntry, Level::kLeaf, 0, dse};
}

StoreLock StoreLock::datastore(const char* dsuuid) {
  return {DatastoreLockStr(dsuuid), Release::kDsText, Level::kLeaf, 0, dsuuid};
}

StoreLock StoreLock::vdisk(const VDisk* vdisk) {
  return {VDiskLock(vdisk), Release::kVDisk, Level::kVDisk, 0, vdisk};
}

// A leaf, although it locks a vdisk, so that it can be taken inside the snapshot's own vdisk lock.
StoreLock StoreLock::parent(const VDisk* vdisk) {
  return {ParentLock(vdisk), Release::kParent, Level::kLeaf, 0, vdisk};
}

StoreLock StoreLock::path(const char* path, int timeout_ms) {
  const Level level = lock_kind(path) == LockKind::kVDisk ? Level::kVDisk : Level::kLeaf;
  return {PathLock(path, timeout_ms), Release::kPath, level, 0, path};
}

void StoreLock::unlock() {
  if (release_ == Release::kNone) return;
  // Locks go back innermost first.
  PELLD_ASSERT(held_count == depth_ + 1);
  switch (release_) {
    case Release::kNone:
      break;
    case Release::kNodeId:
      NodeUnlock(id_);
      break;
    case Release::kNodeText:
      NodeUnlockStr(static_cast<const char*>(what_));
      break;
    case Release::kDseEntry:
      DatastoreUnlock(static_cast<const DatastoreEntry*>(what_));
      break;
    case Release::kDsText:
      DatastoreUnlockStr(static_cast<const char*>(what_));
      break;
    case Release::kVDisk:
      VDiskUnlock(static_cast<const VDisk*>(what_));
      break;
    case Release::kParent:
      ParentUnlock(static_cast<const VDisk*>(what_));
      break;
    case Release::kPath:
      PathUnlock(static_cast<const char*>(what_));
      break;
  }
  release_ = Release::kNone;
  held_count--;
}
