/*
 * Runs the storeseed program as a separate process on the fixture's work directory, then reads the
 * result back in this process with the daemon's load functions, comparing whole structs byte by
 * byte. Entries live under the work directory, while locks are files in /tmp named after the
 * entry, so a lock taken here also holds up the writer. The exit status tells the outcomes apart:
 * 0 for a written entry, 1 for a lock that stayed taken and 2 for a refused command line, which
 * must leave the store untouched.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "object.hpp"
#include "process.hpp"
#include "store_fixture.hpp"
#include "temp_dir.hpp"
#include "wire_message.hpp"

// The writer stands for the product's other components: the daemon's own
// readers must accept what it writes, and it must honour the same locks.

namespace {

const std::string kStoreseed = std::string(TOOLS_DIR) + "/storeseed";

class StoreseedTest : public StoreTest {
 protected:
  // The arguments are taken by value so that the global options can be put in front of the
  // subcommand. The wait of 5000 ms lets a run get past a lock that is held only briefly.
  RunResult seed(std::vector<std::string> args) {
    args.insert(args.begin(), {kStoreseed, "-w", work(), "-t", "5000"});
    return run_program(args);
  }
  LogCapture log_;
};

// Gives nearly every option a value of its own, so that a value written to the wrong field shows
// up in the comparison. Some sit at a limit: 32 characters is the longest vendor, 255 fills 8
// bits, 65535 fills 16, and 4000000000 fits 32 bits only when they are unsigned.
TEST_F(StoreseedTest, NodeEntryIsWhatTheDaemonReads) {
  const std::string id = node_text(1), ds = ds_uuid(1);
  RunResult r = seed({"node",
                      id,
                      "--version",
                      "v2.11",
                      "--nodestatus",
                      "1",
                      "--backupchannel",
                      "10.0.0.1",
                      "--vendor",
                      std::string(32, 'V'),
                      "--model",
                      "M-7",
                      "--freespace",
                      "4000000000",
                      "--utilization",
                      "12",
                      "--revision",
                      "r9",
                      "--serial",
                      "S-1",
                      "--hbtl",
                      "1:0:0:3",
                      "--performance",
                      "255",
                      "--hostid",
                      "65535",
                      "--allocatedspace",
                      "1",
                      "--curvdisks",
                      "2",
                      "--curvdisksforctrl",
                      "3",
                      "--maxvdisksforctrl",
                      "4",
                      "--memtotal",
                      "5",
                      "--memavail",
                      "6",
                      "--datastore",
                      ds});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(path_exists("/tmp/NODE-" + id)) << "the lock is released";
  EXPECT_EQ(read_file(node_dir(node_id(1)) + "/status"), "1\n");
  EXPECT_EQ(read_file(node_dir(node_id(1)) + "/uuid"), id + "\n");
  // This file stays at 0 although hdr.size below does not: the header field follows
  // --backupchannel instead.
  EXPECT_EQ(read_file(node_dir(node_id(1)) + "/size"), "0\n");

  Node node;
  node.nodeid = node_id(1);
  ASSERT_EQ(NodeLoad(&node), 0) << log_.dump();
  // Starts from all zeros because memcmp also covers the fields not set here, which must therefore
  // load as zero.
  Hdr want = {};
  want.major = 2;
  want.minor = 11;
  want.nodestatus = 1;
  want.uid = node_id(1);
  set_text(want.vendor, std::string(32, 'V'));
  set_text(want.model, "M-7");
  want.revision.freespace = 4000000000u;
  want.revision.utilization = 12;
  set_text(want.revision.rev, "r9");
  set_text(want.serial, "S-1");
  set_text(want.hbtl, "1:0:0:3");
  want.size = 167772161;
  want.performance = 255;
  want.hostid = 65535;
  EXPECT_EQ(memcmp(&node.hdr, &want, sizeof(Hdr)), 0);
  // The numbers 1 to 6 come from --allocatedspace through --memavail, in the order given on the
  // command line. No option sets the leading 0.
  AuxPingData aux = {0, 1, 2, 3, 4, 5, 6};
  EXPECT_EQ(memcmp(&node.aux, &aux, sizeof(aux)), 0);

  char dsuuid[16] = {};
  ASSERT_EQ(NodeLoad_DSMember(id.c_str(), dsuuid, sizeof(dsuuid)), 0);
  EXPECT_EQ(std::string(dsuuid), ds);
  VDiskTree tree;
  // A node just written has no vdisks, which must load as success with nothing in the tree and not
  // as an error.
  EXPECT_EQ(NodeLoad_VDisks(node_id(1), &tree), 0);
  EXPECT_TRUE(tree.empty());
  EXPECT_TRUE(log_.at(3).empty()) << log_.dump();  // no error lines
}

TEST_F(StoreseedTest, FirstRunFillsDefaultsAndLaterRunsChangeOnlyWhatIsGiven) {
  const std::string id = node_text(1);
  ASSERT_EQ(seed({"node", id, "--vendor", "first"}).status, 0);
  Node node;
  node.nodeid = node_id(1);
  ASSERT_EQ(NodeLoad(&node), 0) << log_.dump();
  // Without --version a new entry loads as v1.8.
  EXPECT_EQ(node.hdr.major, 1);
  EXPECT_EQ(node.hdr.minor, 8);
  EXPECT_EQ(node.hdr.size, 0u);
  // Optional values that were not given leave no file at all, and the loader takes their absence
  // as normal.
  EXPECT_FALSE(path_exists(node_dir(node_id(1)) + "/datastoremember"));
  EXPECT_FALSE(path_exists(node_dir(node_id(1)) + "/ipaddr"));

  // This run names no vendor, so the "first" of the earlier run has to survive it.
  ASSERT_EQ(seed({"node", id, "--freespace", "7", "--datastore", ""}).status, 0);
  ASSERT_EQ(NodeLoad(&node), 0) << log_.dump();
  EXPECT_EQ(node.hdr.revision.freespace, 7u);
  EXPECT_EQ(std::string(node.hdr.vendor), "first");
  // Starts with text in it, so that the check below shows the loader really wrote the buffer.
  char dsuuid[16] = "x";
  EXPECT_EQ(NodeLoad_DSMember(id.c_str(), dsuuid, sizeof(dsuuid)), 0);
  EXPECT_EQ(std::string(dsuuid), "") << "an empty membership";

  // Dropping the membership differs from emptying it: the load now fails with -1, where the empty
  // one gave 0.
  ASSERT_EQ(seed({"node", id, "--no-datastore"}).status, 0);
  EXPECT_EQ(NodeLoad_DSMember(id.c_str(), dsuuid, sizeof(dsuuid)), -1);
}

TEST_F(StoreseedTest, DatastoreEntryIsWhatTheDaemonReadsAndRemoves) {
  // Pads the uuid to 14 characters, the longest the writer accepts; 15 are refused further down.
  // ds_uuid(1) must not be longer than that itself, since the subtraction is unsigned and would
  // wrap to a huge count.
  const std::string ds = ds_uuid(1) + std::string(14 - ds_uuid(1).size(), 'z');
  remove_at_end("/tmp/DS-" + ds);
  RunResult r = seed({"datastore", ds, "--name", "pool", "--description", std::string(32, 'd'),
                      "--sector_size", "4096", "--replicas", "3", "--stripes", "2", "--overcommit",
                      "150", "--member", node_text(1), "--member", node_text(2)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(path_exists("/tmp/DS-" + ds));
  // The link is relative: from members, three levels up is the root of the store, and Node/ starts
  // there. An absolute target would tie the entry to one work directory.
  EXPECT_EQ(read_link(ds_dir(ds) + "/members/" + node_text(2)), "../../../Node/" + node_text(2));
  EXPECT_TRUE(path_exists(ds_dir(ds) + "/vdisks"));

  DatastoreEntry got;
  ASSERT_EQ(DatastoreLoad(ds.c_str(), &got), 0) << log_.dump();
  DatastoreEntry want = {};
  set_text(want.uuid, ds);
  set_text(want.name, "pool");
  set_text(want.description, std::string(32, 'd'));
  want.sector_size = 4096;
  want.replicas = 3;
  want.stripes = 2;
  want.overcommit = 150;
  EXPECT_EQ(memcmp(&got, &want, sizeof(got)), 0);

  // The daemon must be able to take apart what the writer made. Dropping one of two members keeps
  // the datastore, and dropping the last one removes its whole directory, including the vdisks
  // directory checked above.
  ASSERT_EQ(DatastoreUpdate_UnrefNode(ds.c_str(), node_text(1).c_str()), 0);
  EXPECT_TRUE(path_exists(ds_dir(ds)));
  ASSERT_EQ(DatastoreUpdate_UnrefNode(ds.c_str(), node_text(2).c_str()), 0);
  EXPECT_FALSE(path_exists(ds_dir(ds)));
}

TEST_F(StoreseedTest, WaitsForTheDaemonsLock) {
  // Kept in a variable because the forked child below has to unlock this same id.
  const uint32_t nid = node_id(1);
  const std::string id = std::to_string(nid);
  ASSERT_EQ(NodeLock(nid), 0);
  // Calls the program directly, since seed() would wait 5000 ms for a lock that this process does
  // not give up.
  RunResult r = run_program({kStoreseed, "-w", work(), "-t", "100", "node", id});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "storeseed: timed out waiting for lock /tmp/NODE-" + id + "\n");
  EXPECT_FALSE(path_exists(node_dir(node_id(1))));
  // The lock file holds its owner's pid. After the timeout it still names this process, so the
  // writer neither removed the lock nor took it over.
  EXPECT_EQ(read_file("/tmp/NODE-" + id), std::to_string(getpid()) + "\n");

  // Released while the writer waits: it goes ahead.
  pid_t releaser = fork();
  if (releaser == 0) {
    // Long enough for the writer to start and find the lock taken, yet far below the 5000 ms that
    // seed() lets it wait.
    usleep(200 * 1000);
    NodeUnlock(nid);  // node_id() would derive another id from this process's pid
    // Leaves without running exit handlers or destructors; otherwise the child would carry on with
    // the test program's cleanup on files the parent still uses.
    _exit(0);
  }
  r = seed({"node", id});
  // Reaps the child, so that no zombie is left for the rest of the run.
  waitpid(releaser, nullptr, 0);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(path_exists(node_dir(node_id(1)) + "/version"));

  // The datastore's lock has the daemon's name too.
  const std::string ds = ds_uuid(1);
  ASSERT_EQ(DatastoreLockStr(ds.c_str()), 0);
  r = run_program({kStoreseed, "-w", work(), "-t", "100", "datastore", ds});
  DatastoreUnlockStr(ds.c_str());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "storeseed: timed out waiting for lock /tmp/DS-" + ds + "\n");
  EXPECT_FALSE(path_exists(ds_dir(ds)));
}

TEST_F(StoreseedTest, RefusesBadCommandLinesAndWritesNothing) {
  const std::string id = node_text(1);
  // The arguments are those after the global options, and the message is the part between the
  // "storeseed: " prefix and the help hint. Several cases lie one step past a limit: 4294967296 is
  // 2^32, 256 needs a ninth bit, and 33 and 15 characters are one too many for a vendor and a
  // uuid.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "missing subcommand"},
      {{"frobnicate"}, "unknown subcommand: frobnicate"},
      {{"node"}, "node: missing node id"},
      {{"node", "../1"}, "not a node id: ../1"},
      {{"node", "4294967296"}, "--node id: 4294967296 does not fit in 32 bits"},
      {{"datastore", ".."}, "not a uuid (1 to 14 characters, no \"/\", not \".\" or \"..\"): .."},
      {{"datastore", "a/b"}, "not a uuid (1 to 14 characters, no \"/\", not \".\" or \"..\"): a/b"},
      {{"datastore", std::string(15, 'u')},
       "not a uuid (1 to 14 characters, no \"/\", not \".\" or \"..\"): " + std::string(15, 'u')},
      {{"node", id, "--datastore", "."},
       "not a uuid (1 to 14 characters, no \"/\", not \".\" or \"..\"): ."},
      {{"node", id, "--vendor", std::string(33, 'v')},
       "--vendor: longer than 32 characters: " + std::string(33, 'v')},
      {{"node", id, "--performance", "256"}, "--performance: 256 does not fit in 8 bits"},
      {{"node", id, "--hostid", "-1"}, "--hostid: not a decimal number: -1"},
      {{"node", id, "--backupchannel", "10.0.0"}, "--backupchannel: not an IPv4 address: 10.0.0"},
      {{"node", id, "--version", "1.8"}, "--version: not a version v<major>.<minor>: 1.8"},
      {{"node", id, "--version", "v256.1"}, "--version: not a version v<major>.<minor>: v256.1"},
      {{"node", id, "--colour", "red"}, "unknown option: --colour"},
      {{"node", id, "--model"}, "--model needs a value"},
      {{"node", id, "--datastore", "d", "--no-datastore"},
       "--datastore and --no-datastore exclude each other"},
      {{"datastore", "d1", "--member", "x"}, "not a node id: x"},
  };
  for (const Case& c : cases) {
    RunResult r = seed(c.args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.err, "storeseed: " + c.message + "\nTry 'storeseed --help'.\n");
  }
  // Looked at once after all the cases: a single file or directory written by one of them would
  // show here.
  EXPECT_EQ(tree_listing(work()), "");
}

TEST_F(StoreseedTest, HelpDescribesEverySubcommand) {
  // Help needs neither a store nor a subcommand, and goes to standard output with status 0, unlike
  // the usage errors.
  RunResult r = run_program({kStoreseed, "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("storeseed [-w DIR] [-t MS] node ID"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("storeseed [-w DIR] [-t MS] datastore UUID"), std::string::npos);
  EXPECT_NE(r.out.find("--backupchannel VALUE"), std::string::npos);
}

}  // namespace
