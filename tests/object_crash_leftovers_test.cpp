// What a daemon killed mid-write left, cleared by the next one at its start.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "object.hpp"
#include "other_user.hpp"
#include "process.hpp"
#include "seed_store.hpp"
#include "store_fixture.hpp"

namespace {

namespace fs = std::filesystem;

class CrashLeftovers : public StoreTest {
 protected:
  // A lock file under /tmp holding `pid`, as PathLock writes it.
  std::string plant_lock(const std::string& name, pid_t pid) {
    const std::string path = "/tmp/" + name;
    remove_at_end(path);
    std::ofstream(path) << pid << "\n";
    return path;
  }
  // A vdisk directory holding these entries (empty files; "memberinfo/..."
  // makes the directories on the way).
  std::string plant_vdisk(const std::string& uuid, std::initializer_list<std::string> entries) {
    const std::string dir = work() + "/VDisk/" + uuid;
    fs::create_directories(dir);
    for (const std::string& e : entries) {
      fs::create_directories(fs::path(dir + "/" + e).parent_path());
      std::ofstream(dir + "/" + e);
    }
    return dir;
  }

  LogCapture log_;
};

// A vdisk whose lock the killed daemon held goes when no node lists it (its
// creation was cut short before the node's link, which comes last); every
// lock file naming the daemon goes.
TEST_F(CrashLeftovers, VDiskNoNodeListsUnderTheDeadDaemonsLockIsRemoved) {
  const pid_t previous = dead_pid();
  const std::string n1 = node_text(1), member = "memberinfo/" + node_text(1) + "/status";
  // Killed before the count, while writing it (left empty), after it, in
  // the middle of the first member record.
  const std::string cut[] = {
      plant_vdisk(vdisk_uuid(1), {"uuid", "name", "memberinfo/"}),
      plant_vdisk(vdisk_uuid(2), {"uuid", "highest_gen_count"}),
      plant_vdisk(vdisk_uuid(3), {"highest_gen_count", "membership", "memberinfo/"}),
      plant_vdisk(vdisk_uuid(4), {"highest_gen_count", "membership", member})};
  // Listed by a member node; listed by a node whose member record a removal
  // cut short had already taken (the next round completes the removal); in
  // a transaction.
  const std::string kept[] = {plant_vdisk(vdisk_uuid(5), {"highest_gen_count", member}),
                              plant_vdisk(vdisk_uuid(6), {"highest_gen_count", "memberinfo/"}),
                              plant_vdisk(vdisk_uuid(7), {"transaction_id"})};
  for (int k : {5, 6}) {
    fs::create_directories(node_dir(node_id(k - 4)) + "/vdisks");
    fs::create_symlink("../../../VDisk/" + vdisk_uuid(k),
                       node_dir(node_id(k - 4)) + "/vdisks/" + vdisk_uuid(k));
  }
  std::vector<std::string> locks = {plant_lock("NODE-" + n1, previous)};
  for (int k = 1; k <= 7; k++) locks.push_back(plant_lock("VDISK-" + vdisk_uuid(k), previous));

  clear_crash_leftovers(previous);

  for (const std::string& dir : cut) {
    EXPECT_FALSE(fs::exists(dir)) << dir;
    EXPECT_TRUE(log_.has("notice: clear_crash_leftovers(): Removing incomplete VDisk " + dir));
  }
  for (const std::string& dir : kept) EXPECT_TRUE(fs::exists(dir)) << dir;
  EXPECT_TRUE(fs::exists(kept[0] + "/" + member));
  for (const std::string& lock : locks) EXPECT_FALSE(fs::exists(lock)) << lock;
  EXPECT_EQ(log_.matching("Removed stale lock").size(), locks.size()) << log_.dump();
  EXPECT_EQ(log_.matching("Removing incomplete").size(), 4u) << log_.dump();
}

// Anyone may write the old daemon's pid into a file of a vdisk's lock name:
// one another user owns is no leftover of the daemon, and the vdisk it names
// stays, however incomplete it looks.
TEST_F(CrashLeftovers, AnotherUsersLockFileNamingTheOldPidIsIgnored) {
  if (std::string why = other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const pid_t previous = dead_pid();
  const std::string dir = plant_vdisk(vdisk_uuid(1), {"uuid", "name", "memberinfo/"});
  const std::string lock = plant_lock("VDISK-" + vdisk_uuid(1), previous);
  ASSERT_TRUE(give_to_other_user(lock));

  clear_crash_leftovers(previous);

  EXPECT_TRUE(fs::exists(dir + "/uuid"));
  EXPECT_TRUE(log_.matching("Removing incomplete").empty()) << log_.dump();
  EXPECT_TRUE(log_.matching("Lock ").empty()) << log_.dump();
}

// Killed in a removal after the node's link went: the links still pointing
// at the vdisk (its datastore's, a snapshot's parent's) go with it.
TEST_F(CrashLeftovers, RemovalCutShortGoesWithTheLinksLeftToIt) {
  const pid_t previous = dead_pid();
  const std::string parent = vdisk_uuid(1), snap = vdisk_uuid(2), ds = ds_uuid(1);
  const std::string parent_dir = plant_vdisk(parent, {"highest_gen_count", "snapshots/"});
  const std::string snap_dir = plant_vdisk(snap, {"highest_gen_count"});
  std::ofstream(snap_dir + "/parent") << parent << "\n";
  fs::create_symlink("../../../VDisk/" + snap, parent_dir + "/snapshots/" + snap);
  fs::create_directories(ds_dir(ds) + "/vdisks");
  fs::create_symlink("../../Datastore/" + ds, snap_dir + "/datastore");
  fs::create_symlink("../../../VDisk/" + snap, ds_dir(ds) + "/vdisks/" + snap);
  plant_lock("VDISK-" + snap, previous);
  remove_at_end("/tmp/VDISK-" + parent);
  remove_at_end("/tmp/DS-" + ds);

  clear_crash_leftovers(previous);

  EXPECT_FALSE(fs::exists(snap_dir));
  EXPECT_FALSE(fs::is_symlink(parent_dir + "/snapshots/" + snap));
  EXPECT_FALSE(fs::is_symlink(ds_dir(ds) + "/vdisks/" + snap));
  EXPECT_TRUE(fs::exists(parent_dir + "/highest_gen_count"));
  EXPECT_TRUE(log_.has("info: clear_crash_leftovers(): Delete VDisk " + snap)) << log_.dump();
}

// Killed between the vdisk's link to its datastore and the datastore's link
// back, which no later update makes: the back link is made at start.
TEST_F(CrashLeftovers, DatastoreLinkBackIsMadeForTheDeadDaemonsVDisk) {
  const pid_t previous = dead_pid();
  const std::string v1 = vdisk_uuid(1), ds = ds_uuid(1);
  const std::string dir =
      plant_vdisk(v1, {"highest_gen_count", "membership", "memberinfo/" + node_text(1) + "/status"});
  fs::create_directories(node_dir(node_id(1)) + "/vdisks");
  fs::create_symlink("../../../VDisk/" + v1, node_dir(node_id(1)) + "/vdisks/" + v1);
  fs::create_directories(ds_dir(ds) + "/vdisks");
  fs::create_symlink("../../Datastore/" + ds, dir + "/datastore");
  plant_lock("VDISK-" + v1, previous);
  remove_at_end("/tmp/DS-" + ds);

  clear_crash_leftovers(previous);

  EXPECT_EQ(fs::read_symlink(ds_dir(ds) + "/vdisks/" + v1), "../../../VDisk/" + v1);
  EXPECT_TRUE(fs::exists(dir + "/membership"));
  EXPECT_FALSE(fs::exists("/tmp/DS-" + ds));
  EXPECT_TRUE(log_.has("info: DatastoreUpdate_RefVDisk(): Update Datastore " + ds +
                       " ref VDisk " + v1));
}

// Only the last daemon's locks, and only while it is gone; a name that is not
// a safe uuid never reaches the store.
TEST_F(CrashLeftovers, OtherLocksAndUnsafeNamesAreLeftAlone) {
  const pid_t previous = dead_pid();
  const std::string cut = plant_vdisk(vdisk_uuid(1), {"uuid"});
  const std::string other = plant_lock("VDISK-" + vdisk_uuid(1), dead_pid());
  const std::string live = plant_lock("NODE-" + node_text(1), getppid());
  const std::string dots = plant_lock("VDISK-..", previous);

  clear_crash_leftovers(previous);
  clear_crash_leftovers(getppid());  // a live process is no killed daemon

  EXPECT_TRUE(fs::exists(cut));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(work() + "/VDisk"));
  EXPECT_TRUE(log_.has("error: clear_crash_leftovers(): Unsafe uuid .."));
  EXPECT_TRUE(log_.matching("Removing incomplete").empty());
  // No pid file before: nothing to clear.
  clear_crash_leftovers(0);
  EXPECT_TRUE(fs::exists(other));
}

}  // namespace
