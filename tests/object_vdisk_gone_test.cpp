/*
 * Exercises the removal of one node's share of a vdisk and the links between a snapshot and its
 * parent. Vdisks are put in the store through VDiskCreate, read back with VDiskLoad and handed to
 * VDiskGone, after which paths on disk and captured log lines are compared. While another member's
 * record remains, a removal takes just the caller's record and node link; the last one also takes
 * the datastore link, the parent's snapshot link and the directory. LogCapture is mostly started
 * after the set-up, so that the log holds the lines of the calls under test.
 */
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "object.hpp"
#include "vdisk_fixture.hpp"

namespace {

class VDiskGoneTest : public VDiskStoreTest {
 protected:
  // The base class is built first, so tmp_ exists by the time fence_ takes its path. The other
  // members follow in the order they are declared.
  VDiskGoneTest()
      : a_(node_id(1)),
        b_(node_id(2)),
        ds_(ds_uuid(1)),
        u_(vdisk_uuid(1)),
        snap_(vdisk_uuid(2)),
        fence_(tmp_.path()) {
    for (uint32_t id : {a_, b_}) seed_node(id, ds_);
    seed_datastore(ds_);
  }

  // `uuid` reported by each of `reporters`, all members with frontends, so
  // that every record and link exists.
  void create(const std::string& uuid, const std::vector<uint32_t>& reporters,
              const std::string& parent = "") {
    // One VDiskCreate per reporter, each naming the full member list: {a_, b_} gives two calls and
    // two member records.
    for (uint32_t node : reporters) {
      VDiskDraft draft = VDiskDraft(uuid).with_members(reporters).with_frontends({"10.0.0.1"});
      if (!parent.empty()) draft.snapshot_of(parent);
      VDisk vd = entry(draft);
      Hdr h = hdr(node);
      // A failing ASSERT returns from create() only; the calling test goes on.
      ASSERT_EQ(VDiskCreate(&h, &vd), 0);
    }
  }

  // What the receive path hands over: the vdisk-level attributes as loaded.
  VDisk loaded(const std::string& uuid) {
    VDisk vd;
    snprintf(vd.vdiskuuid, sizeof(vd.vdiskuuid), "%s", uuid.c_str());
    // A null node limits the load to the vdisk level, so this works even when the member records
    // are gone. EXPECT is used because ASSERT cannot stand in a function that returns a value.
    EXPECT_EQ(VDiskLoad(nullptr, &vd), 0);
    return vd;
  }

  // The node in the header decides whose share goes. The vdisk is taken by reference, and tests
  // pass the same loaded object again for a second removal.
  int gone(uint32_t node, VDisk& vd) {
    Hdr h = hdr(node, 1, 8, VDISK_DELETED);
    return VDiskGone(&h, &vd);
  }

  std::string ds_link(const std::string& uuid) const { return ds_dir(ds_) + "/vdisks/" + uuid; }
  std::string record(const std::string& uuid, uint32_t node) const {
    return vdisk_dir(uuid) + "/memberinfo/" + std::to_string(node);
  }

  uint32_t a_, b_;
  std::string ds_, u_, snap_;
  FenceStandin fence_;
};

// The same vd serves both calls, since it carries no member data. After the first call b_'s record
// still counts as a member, so the shared parts must stay; after the second nothing is left to
// keep them.
TEST_F(VDiskGoneTest, TwoMembersThenOne) {
  create(u_, {a_, b_});
  VDisk vd = loaded(u_);
  LogCapture log;

  ASSERT_EQ(gone(a_, vd), 0) << log.dump();
  EXPECT_FALSE(path_exists(record(u_, a_)));
  EXPECT_FALSE(path_exists(node_link(a_, u_)));
  EXPECT_TRUE(path_exists(record(u_, b_)));
  EXPECT_TRUE(path_exists(node_link(b_, u_)));
  EXPECT_TRUE(path_exists(ds_link(u_)));
  // No "Delete VDisk" line may appear while a member remains.
  EXPECT_TRUE(log.matching("Delete VDisk").empty());

  ASSERT_EQ(gone(b_, vd), 0) << log.dump();
  EXPECT_FALSE(path_exists(vdisk_dir(u_)));
  EXPECT_FALSE(path_exists(node_link(b_, u_)));
  EXPECT_FALSE(path_exists(ds_link(u_)));
  // Only the vdisk's entry leaves the datastore; the datastore's own directory stays.
  EXPECT_TRUE(path_exists(ds_dir(ds_)));
  EXPECT_TRUE(log.has("info: DatastoreUpdate_UnrefVDisk(): Update Datastore " + ds_ +
                      " unref VDisk " + u_));
  EXPECT_TRUE(log.has("info: VDiskGone(): Delete VDisk " + u_));
  EXPECT_TRUE(log.at(LOG_ERR).empty()) << log.dump();
  EXPECT_TRUE(held_locks().empty());
}

TEST_F(VDiskGoneTest, LastMemberOfSnapshotTakesItsLinksAlong) {
  create(u_, {a_});
  create(snap_, {a_}, u_);
  VDisk snapshot = loaded(snap_);
  // The link lives in the parent's snapshots directory, so the parent has to be created first.
  // Checking it here makes its later absence proof of removal.
  ASSERT_EQ(ParentUpdate_RefSnapshot(&snapshot), 0);
  ASSERT_TRUE(path_exists(vdisk_dir(u_) + "/snapshots/" + snap_));
  LogCapture log;

  ASSERT_EQ(gone(a_, snapshot), 0) << log.dump();

  EXPECT_FALSE(path_exists(vdisk_dir(snap_)));
  EXPECT_FALSE(path_exists(node_link(a_, snap_)));
  EXPECT_FALSE(path_exists(ds_link(snap_)));
  EXPECT_FALSE(path_exists(vdisk_dir(u_) + "/snapshots/" + snap_));
  // The parent keeps everything else.
  EXPECT_TRUE(path_exists(vdisk_dir(u_) + "/snapshots"));
  EXPECT_TRUE(path_exists(node_link(a_, u_)));
  EXPECT_TRUE(path_exists(ds_link(u_)));
  // One lock at a time, after the vdisk's: node, parent, datastore.
  const std::string n = std::to_string(a_);
  // "ock /tmp/" matches both "Lock" and "Unlock" lines, so the list shows each lock given back
  // before the next is taken.
  EXPECT_EQ(log.matching("ock /tmp/"), (std::vector<std::string>{
                                           "info: PathLock(): Lock /tmp/NODE-" + n,
                                           "info: PathUnlock(): Unlock /tmp/NODE-" + n,
                                           "info: PathLock(): Lock /tmp/VDISK-" + u_,
                                           "info: PathUnlock(): Unlock /tmp/VDISK-" + u_,
                                           "info: PathLock(): Lock /tmp/DS-" + ds_,
                                           "info: PathUnlock(): Unlock /tmp/DS-" + ds_,
                                       }));
  EXPECT_TRUE(log.has("info: ParentUpdate_UnrefSnapshot(): Update VDisk " + u_ +
                      " unref Snapshot " + snap_));
  EXPECT_TRUE(held_locks().empty());
}

TEST_F(VDiskGoneTest, MissingPiecesCountAsRemoved) {
  // Never linked to a datastore or a node; no member record left.
  create(u_, {a_});
  std::filesystem::remove(vdisk_dir(u_) + "/datastore");
  std::filesystem::remove(ds_link(u_));
  std::filesystem::remove(node_link(a_, u_));
  std::filesystem::remove_all(vdisk_dir(u_) + "/memberinfo");
  VDisk vd = loaded(u_);
  LogCapture log;

  ASSERT_EQ(gone(a_, vd), 0) << log.dump();

  EXPECT_FALSE(path_exists(vdisk_dir(u_)));
  // Without the vdisk's datastore link the datastore step is passed over silently, as no logged
  // line mentions one.
  EXPECT_TRUE(log.matching("Datastore").empty()) << log.dump();
  EXPECT_TRUE(log.at(LOG_ERR).empty()) << log.dump();
}

// A datastore link that names no usable datastore stops the removal before
// the directory goes; once it is mended, running again completes it.
TEST_F(VDiskGoneTest, BadDatastoreLinkStopsRemovalUntilMended) {
  // `error` is the message without its function prefix, which the comparison below adds.
  struct Case {
    std::string target;
    std::string error;
  };
  const std::string link = vdisk_dir(u_) + "/datastore";
  // 16 characters of prefix and 48 of name make 64, so substr(0, 64) below keeps the whole target.
  const std::string long_target = "../../Datastore/" + std::string(48, 'd');
  // In turn: no prefix, an empty name, an overlong name, and a name that has the right form but is
  // refused as a uuid, hence its different message.
  const std::vector<Case> cases = {
      {"nodatastore", "Malformed symlink " + link + ": nodatastore"},
      {"../../Datastore/", "Malformed symlink " + link + ": ../../Datastore/"},
      {long_target, "Malformed symlink " + link + ": " + long_target.substr(0, 64)},
      {"../../Datastore/..", "Unsafe uuid .."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // A round that failed halfway would leave its vdisk behind, so each case starts from an empty
    // VDisk tree.
    std::filesystem::remove_all(work() + "/VDisk");
    create(u_, {a_});
    VDisk vd = loaded(u_);
    // symlink() does not replace an existing name, so the good link has to go first.
    std::filesystem::remove(link);
    ASSERT_EQ(symlink(c.target.c_str(), link.c_str()), 0);
    LogCapture log;

    EXPECT_EQ(gone(a_, vd), -1);

    EXPECT_EQ(log.at(LOG_ERR),
              std::vector<std::string>{"error: DatastoreUpdate_UnrefVDisk(): " + c.error});
    EXPECT_TRUE(path_exists(vdisk_dir(u_)));
    // Member records go before the datastore step, so a stopped run is half done. The directory
    // and the datastore's entry remain for the next run to work from.
    EXPECT_FALSE(path_exists(vdisk_dir(u_) + "/memberinfo"));
    EXPECT_TRUE(path_exists(ds_link(u_)));

    std::filesystem::remove(link);
    ASSERT_EQ(symlink(("../../Datastore/" + ds_).c_str(), link.c_str()), 0);
    // The retry finds memberinfo already gone and must not take that for an error.
    EXPECT_EQ(gone(a_, vd), 0) << log.dump();
    EXPECT_FALSE(path_exists(vdisk_dir(u_)));
    EXPECT_FALSE(path_exists(ds_link(u_)));
    EXPECT_TRUE(held_locks().empty());
  }
}

TEST_F(VDiskGoneTest, UnsafeParentTouchesNothing) {
  create(snap_, {a_}, u_);
  VDisk vd = loaded(snap_);
  // Changed in memory only; the stored vdisk stays as created.
  strcpy(vd.parentuuid, "..");
  const auto before = tree_map(work());
  LogCapture log;

  EXPECT_EQ(gone(a_, vd), -1);

  EXPECT_EQ(tree_map(work()), before);
  // The refusal is the sole log line, so the check precedes any step that logs or changes
  // something.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"error: VDiskGone(): Unsafe uuid .."});
}

TEST_F(VDiskGoneTest, SnapshotLinkIsMadeOnceAndLeftAlone) {
  create(snap_, {a_}, u_);
  VDisk snapshot = loaded(snap_);
  const std::string parent = vdisk_dir(u_), link = parent + "/snapshots/" + snap_;
  LogCapture log;

  // The parent is not in the store yet.
  EXPECT_EQ(ParentUpdate_RefSnapshot(&snapshot), 0);
  // An absent parent is no failure: the call returns 0 after the stat and makes nothing.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"debug: ParentUpdate_RefSnapshot(): " + work() +
                                                  "/VDisk/" + u_ + " [STAT]"});

  create(u_, {a_});
  log.clear();
  EXPECT_EQ(ParentUpdate_RefSnapshot(&snapshot), 0);
  // The target is relative to the snapshots directory: three steps up from VDisk/U/snapshots reach
  // the store's root, then VDisk/ and the snapshot's uuid lead down again.
  EXPECT_EQ(read_link(link), "../../../VDisk/" + snap_);
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{
          "debug: ParentUpdate_RefSnapshot(): " + parent + " [STAT]",
          "info: ParentUpdate_RefSnapshot(): Update VDisk " + u_ + " ref Snapshot " + snap_,
          "debug: ParentUpdate_RefSnapshot(): " + link + " [SYMLINK ../../../VDisk/" + snap_ + "]",
      }));

  // Later runs leave whatever is there.
  std::filesystem::remove(link);
  // This target names nothing, yet the link still counts as present: its target is neither
  // followed nor corrected.
  ASSERT_EQ(symlink("elsewhere", link.c_str()), 0);
  log.clear();
  EXPECT_EQ(ParentUpdate_RefSnapshot(&snapshot), 0);
  EXPECT_EQ(read_link(link), "elsewhere");
  EXPECT_EQ(log.lines().size(), 1u) << log.dump();

  // Removal goes by the link's name, whatever it points to. The second call finds no link and
  // still returns 0.
  EXPECT_EQ(ParentUpdate_UnrefSnapshot(&snapshot), 0);
  EXPECT_FALSE(path_exists(link));
  EXPECT_EQ(ParentUpdate_UnrefSnapshot(&snapshot), 0);
  EXPECT_TRUE(log.at(LOG_ERR).empty()) << log.dump();
}

TEST_F(VDiskGoneTest, SnapshotLinkNeedsAParentDirectoryWithSnapshots) {
  // A chain of three: the grandchild's parent is snap_, whose own parent is u_.
  const std::string grandchild = vdisk_uuid(3);
  create(grandchild, {a_}, snap_);
  VDisk vd = loaded(grandchild);
  LogCapture log;

  // The parent is itself a snapshot: it has no snapshots directory.
  create(snap_, {a_}, u_);
  log.clear();
  // Unlike an absent parent, which gives 0, a parent that is there but cannot hold the link is an
  // error.
  EXPECT_EQ(ParentUpdate_RefSnapshot(&vd), -1);
  EXPECT_EQ(
      log.at(LOG_ERR),
      std::vector<std::string>{"error: fd_openat(): openat(snapshots): No such file or directory"});

  // Now a plain file stands at the parent's path. It has to be told apart from a directory before
  // anything is opened in it, hence the other message.
  std::filesystem::remove_all(vdisk_dir(snap_));
  write_file(vdisk_dir(snap_), "");
  log.clear();
  EXPECT_EQ(ParentUpdate_RefSnapshot(&vd), -1);
  EXPECT_EQ(log.at(LOG_ERR), std::vector<std::string>{"error: ParentUpdate_RefSnapshot(): " +
                                                      vdisk_dir(snap_) + " not a directory!"});
}

}  // namespace
