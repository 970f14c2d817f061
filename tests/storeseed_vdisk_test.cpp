/*
 * Writes vdisk entries with the storeseed program and loads them back through the daemon's
 * functions, checking the loaded structs as well as the files and links on disk. A vdisk hangs on
 * a node, so each test that expects a vdisk to be written seeds the node first, and the helpers
 * load in that order too: the node, its list of vdisks, then the vdisk itself. Status 1 stands for
 * a lock or file that could not be had, status 2 for a bad command line.
 */
#include <arpa/inet.h>
#include <syslog.h>

#include <cstring>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "object.hpp"
#include "process.hpp"
#include "temp_dir.hpp"
#include "vdisk_fixture.hpp"

// The writer's vdisk entries stand for those of the product's other
// components: the daemon's readers must take them as they are.

namespace {

const std::string kStoreseed = std::string(TOOLS_DIR) + "/storeseed";

class StoreseedVDiskTest : public VDiskStoreTest {
 protected:
  // The ids are worked out once per test. The number serves the path helpers and the loaders, and
  // the text serves the command line.
  StoreseedVDiskTest() : n_(node_id(1)), id_(node_text(1)), u_(vdisk_uuid(1)) {}

  // The timeout can be shortened for a test that keeps the lock taken and wants the writer to give
  // up soon.
  RunResult seed(std::vector<std::string> args, const std::string& timeout_ms = "5000") {
    args.insert(args.begin(), {kStoreseed, "-w", work(), "-t", timeout_ms});
    return run_program(args);
  }

  // The local node as the sender loads it before its vdisks.
  Node local_node() {
    Node node;
    node.nodeid = n_;
    // The loaders get the id in two forms, so the decimal text is set beside the number.
    snprintf(node.nodeuuid, sizeof(node.nodeuuid), "%u", n_);
    // ASSERT_* works only in functions that return void. A failed load is therefore reported with
    // the log, and the test goes on with whatever the node then holds.
    EXPECT_EQ(NodeLoad(&node), 0) << log_.dump();
    EXPECT_EQ(NodeLoad_VDisks(n_, &node.vdisks), 0) << log_.dump();
    return node;
  }

  // Loads `uuid` as the sender does, for `node`.
  VDisk load(const Node& node, const std::string& uuid) {
    VDisk vd;
    // The uuid says which entry to load, so it must be in place before the call; snprintf cuts it
    // to the field and always ends it with a zero.
    snprintf(vd.vdiskuuid, sizeof(vd.vdiskuuid), "%s", uuid.c_str());
    EXPECT_EQ(VDiskLoad(&node, &vd), 0) << log_.dump();
    return vd;
  }

  uint32_t n_;
  std::string id_, u_;
  LogCapture log_;
};

TEST_F(StoreseedVDiskTest, VDiskEntryIsWhatTheDaemonReads) {
  // The node's entry must exist first, because the writer puts a link to the vdisk into the node's
  // vdisks directory.
  ASSERT_EQ(seed({"node", id_, "--version", "v1.8"}).status, 0);
  RunResult r = seed({"vdisk",
                      u_,
                      "--node",
                      id_,
                      "--name",
                      "disk-1",
                      "--sector_size",
                      "4096",
                      "--sectors",
                      "99",
                      "--replicas",
                      "3",
                      "--st_mems",
                      "2",
                      "--st_size",
                      "128",
                      "--description",
                      "first disk",
                      "--membership_gen_count",
                      "1234",
                      "--numkeys",
                      "5",
                      "--seqno",
                      "6",
                      "--status",
                      "1",
                      "--port",
                      "3260",
                      "--st_mem",
                      "2",
                      "--member",
                      id_,
                      "--member",
                      "17",
                      "--frontend",
                      "10.0.0.1",
                      "--frontend",
                      "10.0.0.2",
                      "--transaction-id",
                      "9"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(held_locks().empty());

  Node node = local_node();
  // Found through the link in the node's directory, which shows that the writer made the entry
  // known to its node and not just under VDisk.
  ASSERT_EQ(node.vdisks.size(), 1u);
  EXPECT_EQ(node.vdisks.begin()->first, u_);
  VDisk vd = load(node, u_);

  // Zeroed because memcmp covers every byte: the unused tails of the text fields must load as
  // zeros, and so must any field not set below.
  VDiskEntry want = {};
  want.transaction_id = 9;
  memcpy(want.uuid, u_.data(), u_.size());
  // The last two decimal digits of the count, as text: 1234 gives "34". The full count follows in
  // its own field.
  memcpy(want.name.old_mshipgencnt, "34", 2);
  memcpy(want.name.name, "disk-1", 6);
  // This count is kept in network byte order (1234 is 0x04D2, stored as 04 D2), while the other
  // numbers here are compared in host order.
  want.name.mshipgencnt = htons(1234);
  want.sector_size = 4096;
  want.numkeys = 5;
  want.sectors = 99;
  want.seqno = 6;
  memcpy(want.description.descr, "first disk", 10);
  want.status = 1;
  want.port = 3260;
  want.replicas = 3;
  want.st_mem = 2;
  want.st_mems = 2;
  want.st_size = 128;
  // No option gives these two counts. They follow from the two --member and the two --frontend
  // arguments, and are separate from st_mem and st_mems.
  want.members = 2;
  want.frontends = 2;
  EXPECT_EQ(memcmp(&vd.vde, &want, sizeof(want)), 0);
  ASSERT_EQ(vd.members.size(), 2u);
  // The member given second comes back at index 1. No entry was seeded for node 17, so a member
  // needs none for the vdisk to be written and loaded.
  EXPECT_EQ(vd.members[1].mbe.node, 17u);
  ASSERT_EQ(vd.frontends.size(), 2u);
  EXPECT_EQ(vd.frontends[1].fee.node, 0x0A000002u);
  // What a received update of the vdisk needs is there as well.
  EXPECT_EQ(read_file(vdisk_dir(u_) + "/highest_gen_count"), "1234\n");
  // No option asked for this, so 10 is what the writer fills in by itself.
  EXPECT_EQ(read_file(vdisk_dir(u_) + "/memberinfo/" + id_ + "/snap_limit"), "10\n");
  // Four levels up from memberinfo/<id> is the root of the store, so the link leads to the status
  // file in the node's own entry.
  EXPECT_EQ(read_link(vdisk_dir(u_) + "/memberinfo/" + id_ + "/nodestatus"),
            "../../../../Node/" + id_ + "/status");
  EXPECT_EQ(read_link(node_link(n_, u_)), "../../../VDisk/" + u_);
  EXPECT_TRUE(log_.at(LOG_ERR).empty()) << log_.dump();
}

TEST_F(StoreseedVDiskTest, FirstRunFillsDefaultsAndLaterRunsChangeOnlyWhatIsGiven) {
  ASSERT_EQ(seed({"node", id_}).status, 0);
  // Only the uuid and the node are given; what is checked next are the defaults: 512-byte sectors,
  // one replica, transaction 0 and the node itself as the one member.
  ASSERT_EQ(seed({"vdisk", u_, "--node", id_}).status, 0);
  Node node = local_node();
  VDisk first = load(node, u_);
  EXPECT_EQ(first.vde.sector_size, 512u);
  EXPECT_EQ(first.vde.replicas, 1);
  EXPECT_EQ(first.vde.transaction_id, 0u);
  EXPECT_EQ(first.members_count, 1);
  EXPECT_EQ(first.members[0].mbe.node, n_);
  EXPECT_TRUE(first.frontends.empty());
  EXPECT_EQ(read_file(vdisk_dir(u_) + "/highest_gen_count"), "0\n");

  // Leaves out the sector size, which has to stay at 512, and raises the highest count from 0 to
  // 7.
  RunResult r = seed({"vdisk", u_, "--node", id_, "--frontend", "10.0.0.3",
                      "--membership_gen_count", "7", "--transaction-id", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  VDisk second = load(node, u_);
  EXPECT_EQ(second.vde.sector_size, 512u);
  EXPECT_EQ(std::string(second.frontends[0].ipaddr), "10.0.0.3");
  EXPECT_EQ(second.vde.transaction_id, 1u);
  EXPECT_EQ(read_file(vdisk_dir(u_) + "/highest_gen_count"), "7\n");

  // A lower member count leaves the highest one; the lists can be emptied.
  r = seed({"vdisk", u_, "--node", id_, "--membership_gen_count", "3", "--no-frontends",
            "--no-transaction", "--member", "17"});
  ASSERT_EQ(r.status, 0) << r.err;
  VDisk third = load(node, u_);
  // The larger of the stored 7 and the given 3 stays.
  EXPECT_EQ(read_file(vdisk_dir(u_) + "/highest_gen_count"), "7\n");
  EXPECT_TRUE(third.frontends.empty());
  EXPECT_EQ(third.vde.transaction_id, 0u);
  // The file itself is gone, and the loader reads its absence as transaction 0.
  EXPECT_FALSE(path_exists(vdisk_dir(u_) + "/transaction_id"));
  // Index 0 held the node itself after the first run; giving --member puts 17 there.
  EXPECT_EQ(third.members[0].mbe.node, 17u);
  EXPECT_TRUE(log_.at(LOG_ERR).empty()) << log_.dump();
}

TEST_F(StoreseedVDiskTest, SnapshotEntry) {
  // This parent is never seeded: a snapshot can be written and loaded while its parent has no
  // entry in the store.
  const std::string parent = vdisk_uuid(2);
  ASSERT_EQ(seed({"node", id_}).status, 0);
  RunResult r = seed(
      {"vdisk", u_, "--node", id_, "--snapshot-of", parent, "--snaptime", "13-05-07_08.09.10"});
  ASSERT_EQ(r.status, 0) << r.err;

  VDisk vd = load(local_node(), u_);
  EXPECT_EQ(vd.vde.snapshot, 1);
  EXPECT_EQ(std::string(vd.parentuuid), parent);
  // The time is loaded as numbers and not as text: from 13-05-07_08.09.10, the "07" becomes 7 and
  // the last "10" becomes 10.
  EXPECT_EQ(vd.vde.description.snap.d, 7);
  EXPECT_EQ(vd.vde.description.snap.S, 10);
  // A snapshot takes no --description and must come without these paths, whereas a plain vdisk
  // gets a snap_limit of 10.
  EXPECT_FALSE(path_exists(vdisk_dir(u_) + "/description"));
  EXPECT_FALSE(path_exists(vdisk_dir(u_) + "/snapshots"));
  EXPECT_FALSE(path_exists(vdisk_dir(u_) + "/memberinfo/" + id_ + "/snap_limit"));
}

TEST_F(StoreseedVDiskTest, WaitsForTheVDiskLockAndNeedsTheNode) {
  // Serves only to take the lock, which needs no more than the uuid.
  VDisk held;
  snprintf(held.vdiskuuid, sizeof(held.vdiskuuid), "%s", u_.c_str());
  ASSERT_EQ(VDiskLock(&held), 0);
  // The node has no entry yet, but the error is about the lock: the writer takes the lock before
  // it opens the node's directory.
  RunResult r = seed({"vdisk", u_, "--node", id_}, "100");
  // Has to happen before the second run, which would otherwise fail on the lock again and never
  // reach the missing node.
  VDiskUnlock(&held);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "storeseed: timed out waiting for lock /tmp/VDISK-" + u_ + "\n");
  EXPECT_FALSE(path_exists(vdisk_dir(u_)));

  // Without the node's entry the link cannot be made; no lock stays behind.
  r = seed({"vdisk", u_, "--node", id_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "storeseed: open " + node_dir(n_) + "/vdisks: No such file or directory\n");
  EXPECT_TRUE(held_locks().empty());
}

TEST_F(StoreseedVDiskTest, RefusesBadCommandLinesAndWritesNothing) {
  const std::string unsafe = "not a uuid (1 to 14 characters, no \"/\", not \".\" or \"..\"): ";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"vdisk"}, "vdisk: missing uuid"},
      {{"vdisk", ".."}, unsafe + ".."},
      {{"vdisk", u_}, "vdisk: missing --node"},
      {{"vdisk", u_, "--node", "x"}, "not a node id: x"},
      {{"vdisk", u_, "--node", id_, "--member", "-1"}, "not a node id: -1"},
      {{"vdisk", u_, "--node", id_, "--frontend", "010.0.0.1"},
       "--frontend: not an IPv4 address: 010.0.0.1"},
      {{"vdisk", u_, "--node", id_, "--frontend", "10.0.0.1", "--no-frontends"},
       "--frontend and --no-frontends exclude each other"},
      {{"vdisk", u_, "--node", id_, "--transaction-id", "1", "--no-transaction"},
       "--transaction-id and --no-transaction exclude each other"},
      {{"vdisk", u_, "--node", id_, "--snaptime", "13-05-07_08.09.10"},
       "--snaptime needs --snapshot-of"},
      {{"vdisk", u_, "--node", id_, "--snapshot-of", "p", "--snaptime", "13-05-07_08.09"},
       "--snaptime: not a snapshot time YY-MM-DD_HH.MM.SS: 13-05-07_08.09"},
      {{"vdisk", u_, "--node", id_, "--snapshot-of", "a/b"}, unsafe + "a/b"},
      {{"vdisk", u_, "--node", id_, "--snapshot-of", "p", "--description", "d"},
       "a snapshot has no --description"},
      {{"vdisk", u_, "--node", id_, "--name", std::string(29, 'n')},
       "--name: longer than 28 characters: " + std::string(29, 'n')},
      {{"vdisk", u_, "--node", id_, "--port", "65536"}, "--port: 65536 does not fit in 16 bits"},
  };
  for (const Case& c : cases) {
    RunResult r = seed(c.args);
    // No node is seeded in this test, yet the status is 2 and not 1, so the command line is
    // checked before the store is touched.
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.err, "storeseed: " + c.message + "\nTry 'storeseed --help'.\n");
  }
  EXPECT_TRUE(tree_map(work()).empty());
}

}  // namespace
