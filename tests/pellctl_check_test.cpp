// pellctl check on a healthy store and on one broken copy of it for each
// problem the doctor knows: the exact lines, the count, the exit status, and
// a store left as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "check.hpp"
#include "open_fds.hpp"
#include "other_user.hpp"
#include "pellctl_fixture.hpp"
#include "process.hpp"
#include "store_reader.hpp"
#include "store_tree.hpp"

namespace {

namespace fs = std::filesystem;

// The cases below are free lambdas, not members, so the fixture names they use are made public
// here. They reach the store of the running test through the Check& they are given.
class Check : public PellctlStore {
 public:
  using PellctlStore::A;
  using PellctlStore::B;
  using PellctlStore::D;
  using PellctlStore::link;
  using PellctlStore::path;
  using PellctlStore::S;
  using PellctlStore::V;
  using StoreTest::ds_uuid;
  using StoreTest::work;
  std::string node_c() { return node_text(3); }
  // remove_all deletes a symbolic link itself and not what it points to, so a case can cut one
  // link and keep its target. It accepts a path that does not exist: a mistyped one breaks nothing
  // and shows up only as a wrong report.
  void remove(const std::string& rel) { fs::remove_all(path(rel)); }
  void write(const std::string& rel, const std::string& content) { write_file(path(rel), content); }
};

// One way to break a store. Both functions take the fixture because the table is built before any
// test has a store. expected is called after breaks and before the command runs, so it may read
// what breaks left behind. Its lines are compared exactly, in order.
struct Case {
  const char* name;
  std::function<void(Check&)> breaks;
  std::function<std::vector<std::string>(Check&)> expected;
};

const Case kCases[] = {
    {"LinkToMissingVDisk",
     [](Check& t) { t.link("../../../VDisk/gone", "Node/" + t.A + "/vdisks/gone"); },
     [](Check& t) {
       // The link sits in Node/A/vdisks, so three steps up reach the root of the store and the
       // target is VDisk/gone. The report names it from that root, not as the link spells it.
       return std::vector<std::string>{"Node/" + t.A + "/vdisks/gone: target VDisk/gone is missing"};
     }},
    {"LinkElsewhereThanTheLayoutSays",
     [](Check& t) {
       t.remove("Datastore/" + t.D + "/members/" + t.B);
       // From Datastore/D/members two steps up reach only Datastore, one short of the root. The
       // report quotes both link texts as written and adds no second line for the missing target.
       t.link("../../Node/" + t.B, "Datastore/" + t.D + "/members/" + t.B);
     },
     [](Check& t) {
       return std::vector<std::string>{"Datastore/" + t.D + "/members/" + t.B + ": points to ../../Node/" +
                                       t.B + " instead of ../../../Node/" + t.B};
     }},
    {"RegularFileWhereALinkBelongs",
     [](Check& t) {
       // The link has to go first, or opening its name for writing would follow it and change the
       // target instead.
       t.remove("VDisk/" + t.V + "/snapshots/" + t.S);
       t.write("VDisk/" + t.V + "/snapshots/" + t.S, "x\n");
     },
     [](Check& t) {
       return std::vector<std::string>{"VDisk/" + t.V + "/snapshots/" + t.S + ": not a symbolic link"};
     }},
    {"MemberRecordOfUnknownNode",
     [](Check& t) {
       const std::string c = t.node_c();
       // The seeding gives the third node a complete member record in the vdisk. Taking the node
       // away afterwards leaves two traces, the record itself and the nodestatus link inside it,
       // hence two lines from one break.
       storeseed(t.work(), "node " + c);
       storeseed(t.work(), "vdisk " + t.V + " --node " + c + " --no-frontends");
       t.remove("Node/" + c);
     },
     [](Check& t) {
       const std::string c = t.node_c(), rec = "VDisk/" + t.V + "/memberinfo/" + c;
       return std::vector<std::string>{
           rec + ": member record of node " + c + ", which the store does not hold",
           rec + "/nodestatus: target Node/" + c + "/status is missing"};
     }},
    {"VDiskWithoutMemberRecord", [](Check& t) { t.remove("VDisk/" + t.S + "/memberinfo/" + t.A); },
     [](Check& t) { return std::vector<std::string>{"VDisk/" + t.S + ": no member record"}; }},
    {"NodeLinkToVDiskThatDoesNotListIt",
     [](Check& t) { t.link("../../../VDisk/" + t.S, "Node/" + t.B + "/vdisks/" + t.S); },
     [](Check& t) {
       // The link resolves, since the vdisk exists; what is wrong is that its memberinfo has no
       // entry for this node.
       return std::vector<std::string>{"Node/" + t.B + "/vdisks/" + t.S + ": VDisk/" + t.S +
                                       " does not list node " + t.B};
     }},
    {"DatastoreVDiskLinkWithoutReverse", [](Check& t) { t.remove("VDisk/" + t.V + "/datastore"); },
     [](Check& t) {
       return std::vector<std::string>{"Datastore/" + t.D + "/vdisks/" + t.V + ": VDisk/" + t.V +
                                       "/datastore does not point back to " + t.D};
     }},
    {"VDiskDatastoreLinkWithoutReverse",
     [](Check& t) { t.remove("Datastore/" + t.D + "/vdisks/" + t.V); },
     [](Check& t) {
       return std::vector<std::string>{"VDisk/" + t.V + "/datastore: points to " + t.D +
                                       " but Datastore/" + t.D + "/vdisks/" + t.V + " is missing"};
     }},
    {"MemberLinkWithoutDatastoreMember",
     [](Check& t) { t.remove("Node/" + t.A + "/datastoremember"); },
     [](Check& t) {
       return std::vector<std::string>{"Datastore/" + t.D + "/members/" + t.A + ": Node/" + t.A +
                                       "/datastoremember does not name " + t.D};
     }},
    {"MemberLinkOfNodeThatMovedToAnotherDatastore",
     [](Check& t) {
       const std::string d2 = t.ds_uuid(2);
       // The new datastore and the node agree with each other, so the only leftover is the old
       // datastore's member link. The line is the same as in the case above, where datastoremember
       // is absent altogether.
       storeseed(t.work(), "datastore " + d2 + " --member " + t.A);
       storeseed(t.work(), "node " + t.A + " --datastore " + d2);
     },
     [](Check& t) {
       return std::vector<std::string>{"Datastore/" + t.D + "/members/" + t.A + ": Node/" + t.A +
                                       "/datastoremember does not name " + t.D};
     }},
    {"AttributesMissingOrNotInTheirFormat",
     [](Check& t) {
       t.remove("Node/" + t.B + "/serial");
       t.remove("VDisk/" + t.S + "/parent");
       t.write("VDisk/" + t.V + "/sectors", "12abc\n");
       t.write("VDisk/" + t.V + "/highest_gen_count", "3");  // no newline
       t.write("VDisk/" + t.V + "/name", std::string(29, 'n') + "\n");
       t.write("VDisk/" + t.V + "/membership", t.A + "\n0\n");
       t.write("Datastore/" + t.D + "/replicas", "70000\n");
       t.write("Node/" + t.A + "/version", "1.8\n");
       // The last part is over 255, so this is no IPv4 address although it has the shape of one.
       t.write("VDisk/" + t.V + "/memberinfo/" + t.B + "/frontend", "10.0.0.300\n");
       // A directory in place of the file exists but cannot be read as one, which gives
       // "unreadable" and not "missing". Unlike permission bits, this also stops root.
       fs::create_directory(t.path("Node/" + t.A + "/vendor.d"));
       t.remove("Node/" + t.A + "/vendor");
       fs::rename(t.path("Node/" + t.A + "/vendor.d"), t.path("Node/" + t.A + "/vendor"));
     },
     [](Check& t) {
       const std::string v = "VDisk/" + t.V;
       // The lines follow the store, nodes first, then datastores, then vdisks, and not the order
       // of the breaks. The quoted value leaves out a final newline, so "3" looks right here and
       // is reported for the newline it lacks. A newline inside the value is shown as \x0a, which
       // keeps each problem on one line.
       return std::vector<std::string>{
           "Node/" + t.A + "/version: not in its format: \"1.8\"",
           "Node/" + t.A + "/vendor: unreadable",
           "Node/" + t.B + "/serial: missing",
           "Datastore/" + t.D + "/replicas: not in its format: \"70000\"",
           v + "/name: not in its format: \"" + std::string(29, 'n') + "\"",
           v + "/sectors: not in its format: \"12abc\"",
           v + "/highest_gen_count: not in its format: \"3\"",
           v + "/membership: not in its format: \"" + t.A + "\\x0a0\"",
           v + "/memberinfo/" + t.B + "/frontend: not in its format: \"10.0.0.300\"",
           "VDisk/" + t.S + "/parent: missing"};
     }},
    {"NamesThatAreNotSafeComponents",
     [](Check& t) {
       fs::create_directory(t.path("Node/node-x"));
       fs::create_directory(t.path("VDisk/fifteen-chars-x"));
       fs::create_directory(t.path("Datastore/bad\nname"));
       // As a path component this would lead to the parent directory, so it must be refused before
       // a path is built from it.
       t.write("Node/" + t.B + "/datastoremember", "..\n");
       // With the member link still there, the node's failure to name the datastore would be open
       // to a second report.
       t.remove("Datastore/" + t.D + "/members/" + t.B);
     },
     [](Check& t) {
       return std::vector<std::string>{
           "Node/node-x: name is not a node id", "Datastore/bad\\x0aname: name is not a safe uuid",
           "VDisk/fifteen-chars-x: name is not a safe uuid",
           "Node/" + t.B + "/datastoremember: names an unsafe uuid \"..\""};
     }},
    {"StaleLockOfACrashedHolder",
     [](Check& t) { write_file("/tmp/VDISK-" + t.V, std::to_string(dead_pid()) + "\n"); },
     [](Check& t) {
       // The vdisk itself could not be read: only its lock is reported.
       std::string pid = read_file("/tmp/VDISK-" + t.V);
       // The pid is read back from the lock file because another dead_pid() call could return a
       // different number. Only the newline after it is dropped.
       pid.pop_back();
       return std::vector<std::string>{"/tmp/VDISK-" + t.V + ": stale lock file: its holder, process " +
                                       pid + ", no longer exists"};
     }},
};

// googletest finds this by its name and prints the case with it; otherwise it would show the raw
// bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CheckCase : public Check, public ::testing::WithParamInterface<Case> {};

// The baseline for the cases: a clean report here means that the lines they expect come from their
// own break.
TEST_F(Check, HealthyStoreIsClean) {
  RunResult r = pellctl({"check"});
  EXPECT_EQ(r.out, "0 problems\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST_P(CheckCase, ReportsTheProblemAndLeavesTheStoreAlone) {
  // A failed ASSERT inside breaks only returns from that function; the wrapper ends the test too,
  // so a half-broken store is not judged.
  ASSERT_NO_FATAL_FAILURE(GetParam().breaks(*this));
  // Taken after the break, so that the comparison at the end shows only what the command changed.
  const std::string before = tree_listing(work());
  std::vector<std::string> expected = GetParam().expected(*this);
  RunResult r = pellctl({"check"});
  std::string want;
  for (const std::string& line : expected) want += line + "\n";
  // One expected line gives "1 problem", the ten of the attributes case give "10 problems".
  want += std::to_string(expected.size()) + (expected.size() == 1 ? " problem" : " problems");
  // This case counts twice: the stale lock is a problem, and the vdisk behind it stays unchecked.
  if (std::string(GetParam().name) == "StaleLockOfACrashedHolder") want += " (1 busy object not checked)";
  EXPECT_EQ(r.out, want + "\n");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(tree_listing(work()), before);
}

// Every way a store can be broken is a failure path of the reader: each
// closes whatever it opened.
TEST_P(CheckCase, ReadingItLeavesNoDescriptorOpen) {
  ASSERT_NO_FATAL_FAILURE(GetParam().breaks(*this));
  // Counted after the break, so descriptors used by the seeding do not matter. The store is still
  // alive at the second count, so one kept inside it would show as well.
  const size_t fds = open_fd_count();
  pellctl::Store store = pellctl::read_store(work());
  // Broken content does not make the read fail; the state stays kOk and the problems are found
  // later by the check.
  EXPECT_EQ(store.state, pellctl::FileState::kOk);
  EXPECT_EQ(open_fd_count(), fds);
}

INSTANTIATE_TEST_SUITE_P(Broken, CheckCase, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // The name becomes the last part of the test name, as in
                           // Broken/CheckCase.ReadingItLeavesNoDescriptorOpen/LinkToMissingVDisk,
                           // so it must be unique and hold only letters, digits and underscores.
                           return std::string(info.param.name);
                         });

// A lock held by a live process is contention, not a problem: the object is
// busy and left unchecked. A store not wholly checked is not known good: the
// exit status says so, and the metrics count it.
TEST_F(Check, LiveHolderIsBusyNotStale) {
  write_file("/tmp/VDISK-" + V, std::to_string(getppid()) + "\n");
  RunResult r = pellctl({"check"});
  EXPECT_EQ(r.out, "0 problems (1 busy object not checked)\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file("/tmp/VDISK-" + V), std::to_string(getppid()) + "\n");
  r = pellctl({"metrics"});
  // The newlines on both sides pin the whole line, so a value of 10 would not pass for 1.
  EXPECT_NE(r.out.find("\npell_check_busy_objects 1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\npell_check_problems 0\n"), std::string::npos) << r.out;
}

// Whatever another user puts at a lock's name holds nothing for a trusted
// reader: the object is checked, the entry is no stale lock, and it is left
// where it is (the daemon removes it when it next takes the lock).
TEST_F(Check, ForeignLockEntriesAreNoLocks) {
  if (std::string why = other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string lock = "/tmp/VDISK-" + V;
  struct Kind {
    const char* what;
    std::function<void()> plant;
  } kinds[] = {
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0); }},
      {"a file naming a live process", [&] { write_file(lock, std::to_string(getppid()) + "\n"); }},
      {"a file naming a dead process", [&] { write_file(lock, std::to_string(dead_pid()) + "\n"); }},
      {"a directory with a file",
       [&] {
         ASSERT_EQ(mkdir(lock.c_str(), 0700), 0);
         write_file(lock + "/x", "");
       }},
  };
  // Each entry is made first and then given away, and it must be gone before the next round, as
  // mkfifo and mkdir fail on a name in use. remove_all also copes with the directory that is not
  // empty.
  for (const Kind& k : kinds) {
    k.plant();
    ASSERT_TRUE(give_to_other_user(lock)) << k.what;
    RunResult r = pellctl({"check"});
    // If the files counted as locks, the live pid would give a busy object and the dead one a
    // stale lock.
    EXPECT_EQ(r.out, "0 problems\n") << k.what << r.err;
    EXPECT_EQ(r.status, 0) << k.what;
    EXPECT_TRUE(path_exists(lock)) << k.what;
    fs::remove_all(lock);
  }
}

// A uid the writers do not trust takes no reader locks: its lock files
// would be foreign, removed under it at once. It reads as it can, past a
// held lock, and leaves no lock file behind.
TEST_F(Check, AnUntrustedUserReadsWithoutLocks) {
  if (std::string why = other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  // The other user needs to pass through the temporary directory to reach what lies below it.
  ASSERT_EQ(chmod(tmp_.path().c_str(), 0755), 0);
  write_file("/tmp/VDISK-" + V, std::to_string(getppid()) + "\n");
  std::vector<std::string> argv = as_other_user({PELLCTL_BIN, "-C", config(), "check"});
  RunResult user = run_program(argv);
  EXPECT_EQ(user.out, "0 problems\n") << user.err;
  EXPECT_EQ(user.status, 0);
  // The locks of the other objects; the one on V is left out because the test planted it.
  for (const std::string& lock : {"/tmp/NODE-" + A, "/tmp/NODE-" + B, "/tmp/DS-" + D,
                                  "/tmp/VDISK-" + S})
    EXPECT_FALSE(path_exists(lock)) << lock;
  EXPECT_EQ(read_file("/tmp/VDISK-" + V), std::to_string(getppid()) + "\n");
  // Root, trusted, still waits for the holder and leaves the object alone.
  EXPECT_EQ(pellctl({"check"}).out, "0 problems (1 busy object not checked)\n");
  ASSERT_EQ(unlink(("/tmp/VDISK-" + V).c_str()), 0);
}

TEST_F(Check, JsonListsTheSameProblems) {
  fs::remove_all(path("VDisk/" + S + "/memberinfo/" + A));
  RunResult r = pellctl({"check", "--json"});
  EXPECT_EQ(r.status, 1);
  nlohmann::json doc = nlohmann::json::parse(r.out);
  // The strings are those of the text report without line ends, and count repeats the length of
  // the array.
  EXPECT_EQ(doc["problems"], nlohmann::json::array({"VDisk/" + S + ": no member record"}));
  EXPECT_EQ(doc["count"], 1);
  EXPECT_EQ(doc["busy"], 0);
}

TEST_F(Check, UnreadableStoreExitsTwo) {
  fs::remove_all(work());
  RunResult r = pellctl({"check"});
  // Status 2 sets a store that could not be read apart from one with problems, which gives 1.
  // Standard output stays empty, so no count can be mistaken for a result.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "pellctl: cannot read the store: cannot open " + work() +
                       ": No such file or directory\n");
}

// The library on the same store: what the command prints comes from here.
TEST_F(Check, LibraryFindsTheSameAsTheCommand) {
  fs::remove_all(path("VDisk/" + S + "/memberinfo/" + A));
  pellctl::CheckResult result = pellctl::check_store(pellctl::read_store(work()), {A});
  EXPECT_EQ(result.problems, std::vector<std::string>{"VDisk/" + S + ": no member record"});
  EXPECT_EQ(result.busy, 0u);
}

}  // namespace
