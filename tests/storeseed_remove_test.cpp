/*
 * Runs storeseed as a child process on a temporary store and checks which paths its vdisk-remove
 * command takes away. The tests seed nodes and vdisks with the same tool, record the tree, remove,
 * and compare the tree with the record, so an entry removed in excess fails as well as one left
 * behind. The daemon's own load and lock functions are called in this process, to read the result
 * back and to hold locks against the child. Removal goes in two steps, the vdisk first and the
 * node's link to it second, and a run stopped between them can be repeated.
 */
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "object.hpp"
#include "process.hpp"
#include "temp_dir.hpp"
#include "vdisk_fixture.hpp"

// The writer's removal of a local node's vdisk stands for that of the
// product's other components: it takes the vdisk's and the node's locks and
// leaves a store the daemon's readers still take as it is.

namespace {

const std::string kStoreseed = std::string(TOOLS_DIR) + "/storeseed";

using Tree = std::map<std::string, std::string>;

class StoreseedRemoveTest : public VDiskStoreTest {
 protected:
  // Each node is kept in two forms, the number for the daemon's functions and the text for command
  // lines and paths.
  StoreseedRemoveTest()
      : a_(node_id(1)),
        b_(node_id(2)),
        id_a_(node_text(1)),
        id_b_(node_text(2)),
        u_(vdisk_uuid(1)) {}

  std::vector<std::string> command(std::vector<std::string> args,
                                   const std::string& timeout_ms = "5000") {
    // The global options go in front of the subcommand, giving for example: storeseed -w STORE -t
    // 5000 vdisk-remove UUID --node ID. The timeout is in milliseconds and bounds the wait for a
    // lock.
    args.insert(args.begin(), {kStoreseed, "-w", work(), "-t", timeout_ms});
    return args;
  }
  RunResult seed(const std::vector<std::string>& args, const std::string& timeout_ms = "5000") {
    return run_program(command(args, timeout_ms));
  }
  RunResult remove(const std::string& uuid, const std::string& node,
                   const std::string& timeout_ms = "5000") {
    return seed({"vdisk-remove", uuid, "--node", node}, timeout_ms);
  }

  // Node `id` holding a member record of `uuid` (members: a, then b).
  void seed_member(const std::string& id, const std::string& uuid) {
    // The node is created before the vdisk that refers to it. The helper returns void because the
    // ASSERT macros leave a function with a plain return.
    ASSERT_EQ(seed({"node", id}).status, 0);
    // Both members are named whichever node is being seeded, so the vdisk lists two members even
    // while only one of them has a record.
    RunResult r = seed({"vdisk", uuid, "--node", id, "--member", id_a_, "--member", id_b_,
                        "--frontend", "10.0.0.1"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // "-<path>" for every entry of `tree` that is `path` or lies below it.
  static std::vector<std::string> gone(const Tree& tree, const std::vector<std::string>& paths) {
    // The added slash limits the prefix match to entries below the path: "VDisk/v1" takes
    // "VDisk/v1/name" but not "VDisk/v10". The map is walked in key order, so the result is
    // already sorted.
    std::vector<std::string> out;
    for (const auto& [entry, what] : tree)
      for (const std::string& p : paths)
        if (entry == p || entry.rfind(p + "/", 0) == 0) out.push_back("-" + entry);
    return out;
  }

  uint32_t a_, b_;
  std::string id_a_, id_b_, u_;
  LogCapture log_;
};

TEST_F(StoreseedRemoveTest, OneOfTwoMembersLeavesTheVDiskToTheOther) {
  seed_member(id_a_, u_);
  seed_member(id_b_, u_);
  const Tree before = tree_map(work());

  RunResult r = remove(u_, id_a_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(held_locks().empty());

  // Exactly a's record (its nodestatus link too, but not the node's status
  // it points to) and a's link.
  const std::string mb = "VDisk/" + u_ + "/memberinfo/" + id_a_;
  std::vector<std::string> want = {"-Node/" + id_a_ + "/vdisks/" + u_, "-" + mb};
  for (const char* name : {"frontend", "membership_gen_count", "nodestatus", "numkeys", "port",
                           "seqno", "snap_limit", "st_mem", "status"})
    want.push_back("-" + mb + "/" + name);
  // The names were added by hand, so they are sorted before being compared with the list of
  // changes.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(tree_changes(before, tree_map(work())), want);

  // The daemon's sender finds the vdisk for b alone, whole.
  VDiskTree of_a, of_b;
  // A node without vdisks loads successfully and gives an empty tree; the missing link is not an
  // error to the daemon.
  EXPECT_EQ(NodeLoad_VDisks(a_, &of_a), 0) << log_.dump();
  EXPECT_TRUE(of_a.empty());
  ASSERT_EQ(NodeLoad_VDisks(b_, &of_b), 0) << log_.dump();
  ASSERT_EQ(of_b.size(), 1u);
  Node node_b;
  node_b.nodeid = b_;
  snprintf(node_b.nodeuuid, sizeof(node_b.nodeuuid), "%u", b_);
  VDisk vd;
  snprintf(vd.vdiskuuid, sizeof(vd.vdiskuuid), "%s", u_.c_str());
  ASSERT_EQ(VDiskLoad(&node_b, &vd), 0) << log_.dump();
  // Still 2: the removal takes a's record but leaves the vdisk's list of members alone.
  EXPECT_EQ(vd.members_count, 2);
  ASSERT_EQ(vd.frontends.size(), 1u);
  EXPECT_EQ(std::string(vd.frontends[0].ipaddr), "10.0.0.1");
  EXPECT_TRUE(log_.at(LOG_ERR).empty()) << log_.dump();
}

TEST_F(StoreseedRemoveTest, LastMemberTakesTheVDiskAndNothingItLinksTo) {
  // The second vdisk on the same node and the datastore are bystanders; they are link targets
  // below and must survive.
  const std::string other = vdisk_uuid(2), ds = ds_uuid(1);
  seed_member(id_a_, u_);
  seed_member(id_a_, other);
  ASSERT_EQ(seed({"datastore", ds, "--member", id_a_}).status, 0);
  // Links the vdisk may hold besides nodestatus: the daemon's datastore and
  // snapshot links, and links out of the store to a directory with a file.
  const std::string vdir = vdisk_dir(u_);
  const std::string outside = tmp_ / "outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0777), 0);
  write_file(outside + "/keep", "kept\n");
  // A relative target is resolved from the directory holding the link. From the vdisk's directory
  // two steps up reach the store's root; from snapshots, one level deeper, it takes three.
  ASSERT_EQ(symlink(("../../Datastore/" + ds).c_str(), (vdir + "/datastore").c_str()), 0);
  ASSERT_EQ(symlink(("../../../VDisk/" + other).c_str(), (vdir + "/snapshots/" + other).c_str()),
            0);
  // The outside directory is linked at two depths, in the vdisk and in its member record, so that
  // a removal following links at either level would delete the kept file.
  ASSERT_EQ(symlink(outside.c_str(), (vdir + "/away").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (vdir + "/memberinfo/" + id_a_ + "/away").c_str()), 0);
  const Tree before = tree_map(work());

  RunResult r = remove(u_, id_a_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(held_locks().empty());
  EXPECT_FALSE(path_exists(vdir));
  // Built from the recorded tree, so it covers whatever the vdisk's directory held, the added
  // links included.
  const std::vector<std::string> want =
      gone(before, {"Node/" + id_a_ + "/vdisks/" + u_, "VDisk/" + u_});
  EXPECT_EQ(tree_changes(before, tree_map(work())), want);
  EXPECT_EQ(read_file(outside + "/keep"), "kept\n");
  // The member record's nodestatus link points to this file; only the link may go.
  EXPECT_EQ(read_file(node_dir(a_) + "/status"), "1\n");
}

TEST_F(StoreseedRemoveTest, RemovingAgainOrWhatWasNeverThereChangesNothing) {
  seed_member(id_a_, u_);
  ASSERT_EQ(remove(u_, id_a_).status, 0);
  const std::string after_first = tree_listing(work());

  // A repeated removal counts as success and stays silent, so a caller need not know whether an
  // earlier run finished.
  RunResult r = remove(u_, id_a_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(tree_listing(work()), after_first);

  // A store without the node's or even the vdisk's directory.
  const std::string empty_store = tmp_ / "none";
  // Calls the program directly because command() would insert the fixture's own store. The path
  // must still be absent afterwards: removing does not create a store.
  r = run_program({kStoreseed, "-w", empty_store, "vdisk-remove", u_, "--node", id_b_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(path_exists(empty_store));
  EXPECT_TRUE(held_locks().empty());
}

TEST_F(StoreseedRemoveTest, RefusesBadCommandLinesAndRemovesNothing) {
  seed_member(id_a_, u_);
  const std::string before = tree_listing(work());
  // The offending uuid is appended to this text; for the empty uuid the message is therefore the
  // text alone, with its trailing blank.
  const std::string unsafe = "not a uuid (1 to 14 characters, no \"/\", not \".\" or \"..\"): ";
  // Two rows sit just past a limit: 15 characters where 14 are allowed, and 4294967296, which is
  // 2^32 and one more than 32 bits can hold.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"vdisk-remove"}, "vdisk-remove: missing uuid"},
      {{"vdisk-remove", u_}, "vdisk-remove: missing --node"},
      {{"vdisk-remove", ".", "--node", id_a_}, unsafe + "."},
      {{"vdisk-remove", "..", "--node", id_a_}, unsafe + ".."},
      {{"vdisk-remove", "", "--node", id_a_}, unsafe},
      {{"vdisk-remove", "../" + u_, "--node", id_a_}, unsafe + "../" + u_},
      {{"vdisk-remove", std::string(15, 'v'), "--node", id_a_}, unsafe + std::string(15, 'v')},
      {{"vdisk-remove", u_, "--node", ".."}, "not a node id: .."},
      {{"vdisk-remove", u_, "--node", "../" + id_a_}, "not a node id: ../" + id_a_},
      {{"vdisk-remove", u_, "--node", "4294967296"},
       "--node id: 4294967296 does not fit in 32 bits"},
      {{"vdisk-remove", u_, "--node"}, "--node needs a value"},
      {{"vdisk-remove", u_, "--node", id_a_, "--name", "x"}, "unknown option: --name"},
      {{"vdisk-remove", u_, id_a_}, "unexpected argument: " + id_a_},
  };
  for (const Case& c : cases) {
    RunResult r = seed(c.args);
    // 2 marks a command line that was refused, as opposed to the 1 given when a lock cannot be had
    // in time.
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.err, "storeseed: " + c.message + "\nTry 'storeseed --help'.\n");
  }
  EXPECT_EQ(tree_listing(work()), before);
  EXPECT_TRUE(held_locks().empty());
}

TEST_F(StoreseedRemoveTest, WaitsForTheVDiskLock) {
  seed_member(id_a_, u_);
  const std::string before = tree_listing(work());
  VDisk held;
  snprintf(held.vdiskuuid, sizeof(held.vdiskuuid), "%s", u_.c_str());
  // Taken by this process, so the child finds the lock held by another, living process.
  ASSERT_EQ(VDiskLock(&held), 0);

  RunResult r = remove(u_, id_a_, "100");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "storeseed: timed out waiting for lock /tmp/VDISK-" + u_ + "\n");
  EXPECT_EQ(tree_listing(work()), before);

  // Within its time it waits for the holder, then removes.
  Background waiting(command({"vdisk-remove", u_, "--node", id_a_}));
  // -1 means the child is still running after 300 ms; its own limit is the default 5000 ms, which
  // leaves time for the unlock below.
  EXPECT_EQ(waiting.wait_exit(300), -1);
  EXPECT_EQ(tree_listing(work()), before);
  // The unlock must come before the next wait, which expects the child to finish.
  VDiskUnlock(&held);
  EXPECT_EQ(waiting.wait_exit(), 0) << waiting.err();
  EXPECT_FALSE(path_exists(vdisk_dir(u_)));
  EXPECT_FALSE(path_exists(node_link(a_, u_)));
  EXPECT_TRUE(held_locks().empty());
}

TEST_F(StoreseedRemoveTest, NodeLockHeldTooLongLeavesOnlyTheLinkForARerun) {
  seed_member(id_a_, u_);
  ASSERT_EQ(NodeLock(a_), 0);
  RunResult r = remove(u_, id_a_, "100");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "storeseed: timed out waiting for lock /tmp/NODE-" + id_a_ + "\n");
  // The vdisk is gone although the run failed, which shows that the node's lock is asked for only
  // after the vdisk has been removed.
  EXPECT_FALSE(path_exists(vdisk_dir(u_)));
  // The link now dangles, and it is what the second run still has to clear.
  EXPECT_EQ(read_link(node_link(a_, u_)), "../../../VDisk/" + u_);
  // Only this test's lock remains: the failed child has given back the vdisk's lock.
  EXPECT_EQ(held_locks(), std::vector<std::string>({"/tmp/NODE-" + id_a_}));
  NodeUnlock(a_);

  // With the node's lock free, the rerun passes over the absent vdisk directory and removes the
  // link.
  r = remove(u_, id_a_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(path_exists(node_link(a_, u_)));
  EXPECT_TRUE(held_locks().empty());
}

}  // namespace
