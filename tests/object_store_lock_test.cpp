#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>

#include "config.hpp"
#include "log_capture.hpp"
#include "object.hpp"
#include "store_fixture.hpp"
#include "store_lock.hpp"
#include "temp_dir.hpp"
#include "wire_message.hpp"

namespace {

// Guards over the lock files of one node, one datastore, a vdisk and its
// snapshot (whose parent lock is the vdisk's own file).
class StoreLockTest : public StoreTest {
 protected:
  StoreLockTest() {
    dse_ = make_dse(ds_uuid(1));
    VDiskEntry pve = make_vde(vdisk_uuid(1));
    VDiskEntry sve = make_snapshot_vde(vdisk_uuid(2), vdisk_uuid(1));
    EXPECT_EQ(VDiskInit(&parent_, &pve), 0);
    EXPECT_EQ(VDiskInit(&snap_, &sve), 0);
    cfg_node_lock_timeout_ms = cfg_datastore_lock_timeout_ms = cfg_vdisk_lock_timeout_ms = 0;
  }

  std::string node_file() { return "/tmp/NODE-" + node_text(1); }
  std::string ds_file() { return "/tmp/DS-" + ds_uuid(1); }
  std::string vdisk_file(int k) { return "/tmp/VDISK-" + vdisk_uuid(k); }

  DatastoreEntry dse_;
  VDisk parent_, snap_;
  LogCapture log_;
};

TEST_F(StoreLockTest, EachGuardHoldsItsFileUntilItGoesOrUnlocks) {
  const std::string node = node_text(1);
  const std::string ds = ds_uuid(1);
  const std::string snap_path = vdisk_file(2);
  struct Case {
    const char* what;
    std::function<StoreLock()> take;
    std::string file;
  } cases[] = {
      {"node id", [&] { return StoreLock::node(node_id(1)); }, node_file()},
      {"node text", [&] { return StoreLock::node(node.c_str()); }, node_file()},
      {"datastore entry", [&] { return StoreLock::datastore(&dse_); }, ds_file()},
      {"datastore text", [&] { return StoreLock::datastore(ds.c_str()); }, ds_file()},
      {"vdisk", [&] { return StoreLock::vdisk(&snap_); }, vdisk_file(2)},
      {"parent", [&] { return StoreLock::parent(&snap_); }, vdisk_file(1)},
      {"path", [&] { return StoreLock::path(snap_path.c_str(), 0); }, vdisk_file(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      StoreLock lock = c.take();
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(lock.result(), 0);
      EXPECT_TRUE(path_exists(c.file));
    }
    EXPECT_FALSE(path_exists(c.file)) << "given back at the end of the scope";

    StoreLock lock = c.take();
    ASSERT_TRUE(lock.held());
    lock.unlock();
    EXPECT_FALSE(lock.held());
    EXPECT_FALSE(path_exists(c.file)) << "given back at unlock()";
    lock.unlock();  // a second unlock gives back nothing
    EXPECT_EQ(log_.matching("Unlock " + c.file).size(), 2u) << log_.dump();
    log_.clear();
  }
}

TEST_F(StoreLockTest, AMovedGuardGivesTheLockBackOnce) {
  StoreLock outer;
  {
    StoreLock inner = StoreLock::node(node_id(1));
    outer = std::move(inner);
    EXPECT_FALSE(inner.held());  // NOLINT(bugprone-use-after-move): the move empties it
  }
  EXPECT_TRUE(path_exists(node_file())) << "still held by the guard it moved to";
  StoreLock last(std::move(outer));
  last.unlock();
  EXPECT_FALSE(path_exists(node_file()));
  EXPECT_EQ(log_.matching("Unlock ").size(), 1u) << log_.dump();
}

TEST_F(StoreLockTest, ALockNotTakenIsNotGivenBack) {
  write_file(ds_file(), "1\n");  // held by a process that lives
  {
    StoreLock lock = StoreLock::datastore(&dse_);
    EXPECT_FALSE(lock.held());
    EXPECT_EQ(lock.result(), -1);
  }
  EXPECT_EQ(read_file(ds_file()), "1\n") << "the holder's file stays";
  EXPECT_TRUE(log_.matching("Unlock").empty()) << log_.dump();
  // Nor does a refused name count as held: a lock taken next nests nowhere.
  StoreLock refused = StoreLock::node("..");
  EXPECT_FALSE(refused.held());
  StoreLock node = StoreLock::node(node_id(1));
  EXPECT_TRUE(node.held());
}

TEST_F(StoreLockTest, InsideAVDiskLockOneOtherAtATime) {
  StoreLock vdisk = StoreLock::vdisk(&snap_);
  ASSERT_TRUE(vdisk.held());
  {
    StoreLock node = StoreLock::node(node_id(1));
    EXPECT_TRUE(node.held());
  }
  {
    StoreLock ds = StoreLock::datastore(&dse_);
    EXPECT_TRUE(ds.held());
  }
  StoreLock parent = StoreLock::parent(&snap_);
  EXPECT_TRUE(parent.held());
  parent.unlock();
  vdisk.unlock();
  // With nothing held, a lock of any kind may be the outer one again.
  StoreLock node = StoreLock::node(node_id(1));
  EXPECT_TRUE(node.held());
}

// Every other way of holding two store locks stops the process: no lock
// inside a node's, a datastore's or a parent's lock, no vdisk lock inside
// another, never two inside one vdisk's, and the inner one goes back first.
using StoreLockDeathTest = StoreLockTest;

TEST_F(StoreLockDeathTest, AnyOtherNestingStops) {
  // Names taken here, in this process: the child that dies holding the locks
  // has a pid of its own, and the files it leaves are removed by their names.
  const std::string ds = ds_uuid(1);
  const uint32_t node = node_id(1);
  struct Case {
    const char* what;
    std::function<void()> nest;
  } cases[] = {
      {"datastore inside node",
       [&] {
         StoreLock a = StoreLock::node(node);
         StoreLock b = StoreLock::datastore(&dse_);
       }},
      {"node inside datastore",
       [&] {
         StoreLock a = StoreLock::datastore(ds.c_str());
         StoreLock b = StoreLock::node(node);
       }},
      {"vdisk inside parent",
       [&] {
         StoreLock a = StoreLock::parent(&snap_);
         StoreLock b = StoreLock::vdisk(&snap_);
       }},
      {"vdisk inside vdisk",
       [&] {
         StoreLock a = StoreLock::vdisk(&parent_);
         StoreLock b = StoreLock::vdisk(&snap_);
       }},
      {"two inside a vdisk",
       [&] {
         StoreLock a = StoreLock::vdisk(&snap_);
         StoreLock b = StoreLock::node(node);
         StoreLock c = StoreLock::datastore(&dse_);
       }},
      {"the outer given back first",
       [&] {
         StoreLock a = StoreLock::vdisk(&snap_);
         StoreLock b = StoreLock::node(node);
         a.unlock();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DEATH(c.nest(), "invariant failed");
    for (const std::string& f : {node_file(), ds_file(), vdisk_file(1), vdisk_file(2)})
      unlink(f.c_str());
  }
}

}  // namespace
