#pragma once

// A store lock held for a scope. Each constructor takes the lock through its
// function of object.hpp (NodeLock, DatastoreLockStr, VDiskLock, ...), and
// the guard gives it back through the matching unlock when it goes, or at
// unlock(), on every path; a lock not taken is not given back.
//
// The daemon nests store locks in one way only: inside a vdisk's lock, one
// member node's, datastore's or parent vdisk's lock at a time. Anything else
// (two locks held by the controller, a second lock inside a node's or a
// datastore's, two inside one vdisk's) stops the daemon at once, before it
// can wait on itself or on a peer that locks the other way round.

#include <cstdint>

#include "object.hpp"

class StoreLock {
 public:
  static StoreLock node(uint32_t nodeid);
  static StoreLock node(const char* nodeuuid);
  static StoreLock datastore(const DatastoreEntry* dse);
  static StoreLock datastore(const char* dsuuid);
  static StoreLock vdisk(const VDisk* vdisk);
  static StoreLock parent(const VDisk* vdisk);
  // A lock file by its path, as PathLock takes it; a vdisk's lock file nests
  // as a vdisk's lock.
  static StoreLock path(const char* path, int timeout_ms);

  StoreLock() = default;
  StoreLock(StoreLock&& other) noexcept;
  StoreLock& operator=(StoreLock&& other) noexcept;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock() { unlock(); }

  bool held() const { return release_ != Release::kNone; }
  // What the lock function returned: 0 when held, negative when not.
  int result() const { return result_; }
  // Gives the lock back now; nothing when not held.
  void unlock();

 private:
  // Which unlock function gives the lock back, and with what.
  enum class Release : uint8_t {
    kNone,
    kNodeId,
    kNodeText,
    kDseEntry,
    kDsText,
    kVDisk,
    kParent,
    kPath
  };
  // A vdisk's lock may hold one other inside it; no other lock may.
  enum class Level : uint8_t { kLeaf, kVDisk };

  StoreLock(int result, Release release, Level level, uint32_t id, const void* what);

  int result_ = -1;
  Release release_ = Release::kNone;
  uint8_t depth_ = 0;  // the locks held when this one was taken
  uint32_t id_ = 0;
  const void* what_ = nullptr;
};
