// pellctl's reader locks and the daemon's store locks are one set of files:
// a lock either side holds keeps the other out, for every kind of object.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "config.hpp"
#include "log_capture.hpp"
#include "object.hpp"
#include "reader_lock.hpp"
#include "wire_message.hpp"

namespace {

// Takes the same lock name in turn through the daemon's lock functions and through
// pellctl::ReaderLock, within one process, and expects the second taker to be refused until the
// first lets go. The kKinds table gives each kind of object a lock and unlock pair of one
// signature, so a single loop covers them. The process id in the name keeps concurrent runs off
// each other's lock files. A second test covers which names lock_path accepts.
std::string own_name(const char* tag) { return tag + std::to_string(getpid()); }

struct Kind {
  LockKind kind;
  int (*lock)(const char*);
  void (*unlock)(const char*);
};

// Builds a throwaway VDisk to fit the signature in Kind; a failed init gives -1, just like a
// refused lock.
int vdisk_lock(const char* uuid) {
  VDisk vdisk;
  VDiskEntry vde = make_vde(uuid);
  if (VDiskInit(&vdisk, &vde) < 0) return -1;
  return VDiskLock(&vdisk);
}

void vdisk_unlock(const char* uuid) {
  VDisk vdisk;
  VDiskEntry vde = make_vde(uuid);
  if (VDiskInit(&vdisk, &vde) == 0) VDiskUnlock(&vdisk);
}

const Kind kKinds[] = {
    {LockKind::kNode, NodeLockStr, NodeUnlockStr},
    {LockKind::kDatastore, DatastoreLockStr, DatastoreUnlockStr},
    {LockKind::kVDisk, vdisk_lock, vdisk_unlock},
};

TEST(ReaderLock, DaemonAndReaderExcludeEachOther) {
  LogCapture log;
  cfg_node_lock_timeout_ms = cfg_datastore_lock_timeout_ms = cfg_vdisk_lock_timeout_ms = 0;
  const std::string name = own_name("rl");
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(label_of(k.kind));
    ASSERT_EQ(k.lock(name.c_str()), 0);
    EXPECT_FALSE(pellctl::ReaderLock(k.kind, name, 0).held()) << "the daemon holds it";
    k.unlock(name.c_str());
    {
      // The inner scope matters: the reader's destructor has to release the lock before the daemon
      // tries again below.
      pellctl::ReaderLock reader(k.kind, name, 0);
      ASSERT_TRUE(reader.held());
      EXPECT_EQ(k.lock(name.c_str()), -1) << "the reader holds it";
    }
    EXPECT_EQ(k.lock(name.c_str()), 0) << "the reader let it go";
    k.unlock(name.c_str());
  }
}

TEST(ReaderLock, NamesOutsideOneComponentOfTmpAreRefused) {
  // The prefix has 11 characters, so 244 of 'v' give a path of exactly 255; one more is refused
  // below.
  const std::string longest(255 - std::string("/tmp/VDISK-").size(), 'v');
  EXPECT_EQ(pellctl::lock_path(LockKind::kVDisk, longest), "/tmp/VDISK-" + longest);
  EXPECT_EQ(pellctl::lock_path(LockKind::kNode, "17"), "/tmp/NODE-17");
  EXPECT_EQ(pellctl::lock_path(LockKind::kDatastore, "d-1"), "/tmp/DS-d-1");
  for (const std::string& bad : {std::string(), std::string("."), std::string(".."),
                                 std::string("a/b"), std::string("a b"), longest + "v"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(pellctl::lock_path(LockKind::kVDisk, bad), std::nullopt);
    EXPECT_FALSE(pellctl::ReaderLock(LockKind::kVDisk, bad, 0).held());
  }
  char name[kLockNameSize];
  EXPECT_EQ(lock_file_name(name, sizeof(name), LockKind::kOther, "x"), -1);
}

}  // namespace
