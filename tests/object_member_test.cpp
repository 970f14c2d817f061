/*
 * Runs the functions that write, load and delete a vdisk's member record against a real directory
 * tree, then compares return values, files, symlinks and captured log lines. Most tests seed a
 * node and perhaps a datastore, open the vdisk and member directories through OpenMember, and hand
 * both with a drafted VDisk to create(), which calls MemberinfoCreate. The checks follow the order
 * of that work: the member's own files first, the node's link under the node lock, then the
 * datastore links. Lock files sit in /tmp, outside the work tree, and some tests plant one to
 * block a step.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "config.hpp"
#include "log_capture.hpp"
#include "object.hpp"
#include "open_fds.hpp"
#include "vdisk_fixture.hpp"

namespace {

// A vdisk directory with the member directory of one node, open as
// VDiskCreate holds them when it calls the member operations.
class OpenMember {
 public:
  // Creates the vdisk directory, memberinfo and the node's directory in one call, so a test need
  // not prepare them. This has to come before the two opens, which expect an existing directory.
  OpenMember(const std::string& vdiskpath, const std::string& nodeuuid)
      : path_(vdiskpath), mbpath_(vdiskpath + "/memberinfo/" + nodeuuid) {
    std::filesystem::create_directories(mbpath_);
    vdiskfd_ = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    mbfd_ = open(mbpath_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  // Closes the descriptors and leaves the directories on disk. Pass an OpenMember by reference: a
  // copy would hold the same two descriptors and close them a second time.
  ~OpenMember() {
    close(vdiskfd_);
    close(mbfd_);
  }
  const char* path() const { return path_.c_str(); }
  const std::string& mbpath() const { return mbpath_; }
  int vdiskfd() const { return vdiskfd_; }
  int mbfd() const { return mbfd_; }

 private:
  std::string path_, mbpath_;
  int vdiskfd_, mbfd_;
};

class MemberTest : public VDiskStoreTest {
 protected:
  // a_ and a_text_ are two forms of the same node, number 1. The tests seed by a_ and call by
  // a_text_, so the two must stay in step.
  MemberTest()
      : a_(node_id(1)), b_(node_id(2)), ds_(ds_uuid(1)), u_(vdisk_uuid(1)), a_text_(node_text(1)) {}

  // Adds a_text_ as the member, whatever the draft lists. The OpenMember must therefore have been
  // made for a_text_ too, or the log paths and the open member directory would disagree.
  int create(const VDisk& vd, const OpenMember& om) {
    return MemberinfoCreate(&vd, om.path(), om.vdiskfd(), a_text_.c_str(), om.mbfd());
  }

  uint32_t a_, b_;
  std::string ds_, u_, a_text_;
};

// The longest path through MemberinfoCreate: a known node, a datastore it belongs to, and
// frontends in the record. The frontends are what lead it past the plain attributes to the links.
TEST_F(MemberTest, FullRecordWithLinksTakesNodeThenDatastoreLockOneAtATime) {
  // The second argument becomes the node's datastoremember, which is where MemberinfoCreate finds
  // out which datastore to link.
  seed_node(a_, ds_);
  seed_datastore(ds_);
  OpenMember om(vdisk_dir(u_), a_text_);
  VDisk vd = entry(VDiskDraft(u_).with_members({a_}).with_frontends({"10.0.0.1", "10.0.0.2"}));
  LogCapture log;

  ASSERT_EQ(create(vd, om), 0) << log.dump();

  const std::string mb = om.mbpath(), vp = vdisk_dir(u_), w = work();
  using Tree = std::map<std::string, std::string>;
  // Comparing the whole map also catches a file too many. The nodestatus link lies in
  // VDisk/<vdisk>/memberinfo/<node>, so four steps up reach the work directory, from where
  // Node/<node>/status is found.
  EXPECT_EQ(tree_map(mb), (Tree{
                              {"frontend", "10.0.0.1\n10.0.0.2\n"},
                              {"membership_gen_count", "5\n"},
                              {"nodestatus", "-> ../../../../Node/" + a_text_ + "/status"},
                              {"numkeys", "3\n"},
                              {"port", "3260\n"},
                              {"seqno", "11\n"},
                              {"snap_limit", "10\n"},
                              {"st_mem", "1\n"},
                              {"status", "2\n"},
                          }));
  // The links in a vdisks directory lie three levels below the work directory, the vdisk's
  // datastore link two, hence the different number of "../". Relative targets keep working if the
  // work directory is moved.
  EXPECT_EQ(read_link(node_link(a_, u_)), "../../../VDisk/" + u_);
  EXPECT_EQ(read_link(vp + "/datastore"), "../../Datastore/" + ds_);
  EXPECT_EQ(read_link(ds_dir(ds_) + "/vdisks/" + u_), "../../../VDisk/" + u_);
  // The order of these lines is the rule under test. The node lock covers both making the node's
  // link and reading datastoremember, and is released before the datastore lock is taken. The
  // vdisk's own datastore link is made between the two, with neither lock held.
  const std::vector<std::string> expected = {
      "info: MemberinfoCreate(): Update VDisk " + u_ + " add Member " + a_text_,
      "debug: MemberinfoCreate(): " + mb + "/membership_gen_count=5",
      "debug: MemberinfoCreate(): " + mb + "/numkeys=3",
      "debug: MemberinfoCreate(): " + mb + "/seqno=11",
      "debug: MemberinfoCreate(): " + mb + "/status=2",
      "debug: MemberinfoCreate(): " + mb + "/port=3260",
      "debug: MemberinfoCreate(): " + mb + "/st_mem=1",
      "debug: MemberinfoCreate(): " + mb + "/snap_limit=10",
      "debug: MemberinfoCreate(): " + mb + "/frontend",
      "debug: MemberinfoCreate(): " + mb + "/nodestatus [SYMLINK ../../../../Node/" + a_text_ +
          "/status]",
      "info: PathLock(): Lock /tmp/NODE-" + a_text_,
      "info: NodeUpdate_RefVDisk(): Update Node " + a_text_ + " ref VDisk " + u_,
      "debug: NodeUpdate_RefVDisk(): " + w + "/Node/" + a_text_ + "/vdisks/" + u_ +
          " [SYMLINK ../../../VDisk/" + u_ + "]",
      "debug: NodeLoad_DSMember(): " + w + "/Node/" + a_text_ + "/datastoremember=" + ds_,
      "info: NodeLoad_DSMember(): Load Node " + a_text_ + " datastoremember=" + ds_,
      "info: PathUnlock(): Unlock /tmp/NODE-" + a_text_,
      "debug: MemberinfoCreate(): " + vp + "/datastore [SYMLINK ../../Datastore/" + ds_ + "]",
      "info: PathLock(): Lock /tmp/DS-" + ds_,
      "info: DatastoreUpdate_RefVDisk(): Update Datastore " + ds_ + " ref VDisk " + u_,
      "debug: DatastoreUpdate_RefVDisk(): " + w + "/Datastore/" + ds_ + "/vdisks/" + u_ +
          " [SYMLINK ../../../VDisk/" + u_ + "]",
      "info: PathUnlock(): Unlock /tmp/DS-" + ds_,
  };
  EXPECT_EQ(log.lines(), expected);
  // Both locks must also be gone from disk, beyond the Unlock lines in the log.
  EXPECT_TRUE(held_locks().empty());
}

// Without frontends the work ends after the attributes, with success. Node and datastore are both
// seeded, so the missing links cannot be blamed on a missing target.
TEST_F(MemberTest, WithoutFrontendsOnlyTheAttributesAreWritten) {
  seed_node(a_, ds_);
  seed_datastore(ds_);
  OpenMember om(vdisk_dir(u_), a_text_);
  // Frontends written by an earlier report stay as they were.
  write_file(om.mbpath() + "/frontend", "10.9.9.9\n");
  LogCapture log;

  ASSERT_EQ(create(entry(VDiskDraft(u_).with_members({a_})), om), 0) << log.dump();

  // The absence of a nodestatus key matters as much as the values: that link belongs to the part
  // skipped without frontends.
  EXPECT_EQ(tree_map(om.mbpath()), (std::map<std::string, std::string>{
                                       {"frontend", "10.9.9.9\n"},
                                       {"membership_gen_count", "5\n"},
                                       {"numkeys", "3\n"},
                                       {"port", "3260\n"},
                                       {"seqno", "11\n"},
                                       {"snap_limit", "10\n"},
                                       {"st_mem", "1\n"},
                                       {"status", "2\n"},
                                   }));
  EXPECT_FALSE(path_exists(node_link(a_, u_)));
  EXPECT_FALSE(path_exists(vdisk_dir(u_) + "/datastore"));
  EXPECT_TRUE(std::filesystem::is_empty(ds_dir(ds_) + "/vdisks"));
  // With no link to make in a node or datastore directory, no lock is taken either.
  EXPECT_TRUE(log.matching("Lock").empty()) << log.dump();
}

// No node is seeded, which works because a record without frontends does not reach the node. The
// status check shows that the record was written, so the missing snap_limit is a choice and not an
// early exit.
TEST_F(MemberTest, SnapshotRecordHasNoSnapLimit) {
  OpenMember om(vdisk_dir(u_), a_text_);
  ASSERT_EQ(create(entry(VDiskDraft(u_).with_members({a_}).snapshot_of(vdisk_uuid(2))), om), 0);
  EXPECT_FALSE(path_exists(om.mbpath() + "/snap_limit"));
  EXPECT_EQ(read_file(om.mbpath() + "/status"), "2\n");
}

// Three of the four links are already occupied, and MemberinfoCreate must count them as done and
// still return 0. The vdisk's datastore link is the one left free, because its absence is what
// leads on to the datastore step.
TEST_F(MemberTest, ExistingLinksAreLeftAloneWhateverTheyPointTo) {
  seed_node(a_, ds_);
  seed_datastore(ds_);
  OpenMember om(vdisk_dir(u_), a_text_);
  // Both targets do not exist. A presence check that followed the link would see nothing there,
  // try to create the link and fail because the name is taken.
  symlink("elsewhere-status", (om.mbpath() + "/nodestatus").c_str());
  symlink("elsewhere-vdisk", node_link(a_, u_).c_str());
  // The vdisk is not linked to a datastore yet, but the datastore has an
  // entry of its name: a regular file counts as present.
  write_file(ds_dir(ds_) + "/vdisks/" + u_, "x");
  LogCapture log;

  ASSERT_EQ(create(entry(VDiskDraft(u_).with_members({a_}).with_frontends({"10.0.0.1"})), om), 0)
      << log.dump();

  EXPECT_EQ(read_link(om.mbpath() + "/nodestatus"), "elsewhere-status");
  EXPECT_EQ(read_link(node_link(a_, u_)), "elsewhere-vdisk");
  EXPECT_EQ(read_file(ds_dir(ds_) + "/vdisks/" + u_), "x");
  EXPECT_EQ(read_link(vdisk_dir(u_) + "/datastore"), "../../Datastore/" + ds_);
  // The one link that is made has a target starting with "../../Datastore/", which this pattern
  // does not match. A new nodestatus, node or datastore entry would start with at least three
  // "../" and be found.
  EXPECT_TRUE(log.matching("SYMLINK ../../../").empty()) << log.dump();
}

// An existing datastore link on the vdisk settles the matter: the member's datastore gets no entry
// for the vdisk, even though it differs from the one linked.
TEST_F(MemberTest, DatastoreLinkIsMadeOnceFromTheFirstMembersDatastore) {
  seed_node(a_, ds_);
  seed_datastore(ds_);
  OpenMember om(vdisk_dir(u_), a_text_);
  // No datastore called "other" is seeded. The presence of the link decides, not whether it leads
  // anywhere.
  symlink("../../Datastore/other", (vdisk_dir(u_) + "/datastore").c_str());
  LogCapture log;

  ASSERT_EQ(create(entry(VDiskDraft(u_).with_members({a_}).with_frontends({"10.0.0.1"})), om), 0);

  // The node link is still made, so the shortcut is limited to the datastore part.
  EXPECT_EQ(read_link(vdisk_dir(u_) + "/datastore"), "../../Datastore/other");
  EXPECT_TRUE(path_exists(node_link(a_, u_)));
  // The member's datastore is not even asked for.
  EXPECT_TRUE(log.matching("datastoremember").empty()) << log.dump();
  EXPECT_TRUE(log.matching("/tmp/DS-").empty()) << log.dump();
}

// What the member node's datastore membership makes of the datastore links.
TEST_F(MemberTest, MemberNodesDatastoreMembership) {
  // A row gives what the node's datastoremember holds and what MemberinfoCreate must return and
  // report for it.
  struct Case {
    const char* name;
    std::string datastoremember;  // "-": no file
    int result;
    std::vector<std::string> notices;
  };
  // The rows separate two situations that both end without datastore links. A file without a uuid
  // is an answer, so the result is 0. With no file the answer is still open, so the call returns
  // -1 and says so in a notice.
  const std::vector<Case> cases = {
      {"empty uuid: no datastore links", "", 0, {}},
      {"no datastoremember file: deferred after the node link",
       "-",
       -1,
       {"notice: MemberinfoCreate(): VDisk " + u_ + " of node " + a_text_ +
        " deferred: node has no datastore yet"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Links found in place are left alone, so those of the previous row would hide what this row
    // does. Both trees must go before the node is seeded and the directories are opened again.
    std::filesystem::remove_all(work() + "/Node");
    std::filesystem::remove_all(work() + "/VDisk");
    seed_node(a_, c.datastoremember);
    OpenMember om(vdisk_dir(u_), a_text_);
    LogCapture log;

    EXPECT_EQ(create(entry(VDiskDraft(u_).with_members({a_}).with_frontends({"10.0.0.1"})), om),
              c.result);

    // The frontends and the node link are there in both rows, including the one that returns -1: a
    // deferred call keeps the work it has done.
    EXPECT_EQ(read_file(om.mbpath() + "/frontend"), "10.0.0.1\n");
    EXPECT_EQ(read_link(node_link(a_, u_)), "../../../VDisk/" + u_);
    EXPECT_FALSE(path_exists(vdisk_dir(u_) + "/datastore"));
    // Waiting for a datastore counts as a notice and must not appear as an error.
    EXPECT_TRUE(log.at(LOG_ERR).empty()) << log.dump();
    EXPECT_EQ(log.at(LOG_NOTICE), c.notices);
    EXPECT_TRUE(held_locks().empty());
  }
}

// Shows where a failed node lock leaves things. What was done before the lock stays, and nothing
// after it is attempted.
TEST_F(MemberTest, NodeLockNotTakenLeavesRecordWithoutNodeLink) {
  seed_node(a_, ds_);
  OpenMember om(vdisk_dir(u_), a_text_);
  const std::string lock = "/tmp/NODE-" + a_text_;
  // The content is a process id. Process 1 is running, so the lock cannot be taken for one left by
  // a dead process and removed.
  write_file(lock, "1\n");
  // With no time to wait, the attempt fails at once and the test does not hang on the planted
  // lock.
  cfg_node_lock_timeout_ms = 0;
  LogCapture log;

  EXPECT_EQ(create(entry(VDiskDraft(u_).with_members({a_}).with_frontends({"10.0.0.1"})), om), -1);

  // The nodestatus link is made before the lock is asked for, so it exists although the call
  // failed. There is no rollback.
  EXPECT_TRUE(path_exists(om.mbpath() + "/nodestatus"));
  EXPECT_FALSE(path_exists(node_link(a_, u_)));
  EXPECT_FALSE(path_exists(vdisk_dir(u_) + "/datastore"));
  EXPECT_EQ(read_file(lock), "1\n");  // someone else's lock stays theirs
}

// Names that would lead out of their directory, "..", "." and "a/b", must be refused before a path
// is built from them.
TEST_F(MemberTest, UnsafeNodeTextTouchesNothing) {
  OpenMember om(vdisk_dir(u_), "x");
  // Taken after OpenMember has made its directories, so that a later difference can come only from
  // the calls under test.
  const auto before = tree_map(work());
  LogCapture log;
  VDisk vd = entry(VDiskDraft(u_).with_members({a_}).with_frontends({"10.0.0.1"}));

  // The record, path and descriptors are all usable. The text alone can be the reason for the
  // refusal.
  EXPECT_EQ(MemberinfoCreate(&vd, om.path(), om.vdiskfd(), "..", om.mbfd()), -1);
  EXPECT_EQ(MemberinfoDelete(&vd, ".."), -1);
  EXPECT_EQ(NodeUpdate_RefVDisk("a/b", u_.c_str()), -1);
  EXPECT_EQ(DatastoreUpdate_RefVDisk(".", u_.c_str()), -1);

  EXPECT_EQ(tree_map(work()), before);
  EXPECT_EQ(log.at(LOG_ERR), (std::vector<std::string>{
                                 "error: MemberinfoCreate(): Unsafe uuid ..",
                                 "error: MemberinfoDelete(): Unsafe uuid ..",
                                 "error: NodeUpdate_RefVDisk(): Unsafe uuid a/b",
                                 "error: DatastoreUpdate_RefVDisk(): Unsafe uuid .",
                             }));
}

// Deleting twice must succeed twice, so a caller can repeat a delete that was cut short.
TEST_F(MemberTest, DeleteRemovesRecordAndNodeLinkAndAcceptsBothGone) {
  seed_node(a_);
  OpenMember om(vdisk_dir(u_), a_text_);
  // Puts a file into the member directory, so the delete has to empty it before it can remove it.
  write_file(om.mbpath() + "/seqno", "1\n");
  symlink(("../../../VDisk/" + u_).c_str(), node_link(a_, u_).c_str());
  // The draft lists no members. Which record goes is decided by the text argument, not by the
  // vdisk's list.
  VDisk vd = entry(VDiskDraft(u_));
  LogCapture log;

  ASSERT_EQ(MemberinfoDelete(&vd, a_text_.c_str()), 0) << log.dump();
  EXPECT_FALSE(path_exists(om.mbpath()));
  EXPECT_FALSE(path_exists(node_link(a_, u_)));
  // The node's own directory goes, while the memberinfo directory above it stays for other
  // members.
  EXPECT_TRUE(path_exists(vdisk_dir(u_) + "/memberinfo"));
  EXPECT_TRUE(
      log.has("info: MemberinfoDelete(): Update VDisk " + u_ + " delete Member " + a_text_));
  EXPECT_TRUE(
      log.has("info: NodeUpdate_UnrefVDisk(): Update Node " + a_text_ + " unref VDisk " + u_));
  EXPECT_TRUE(log.has("debug: NodeUpdate_UnrefVDisk(): " + node_link(a_, u_) + " [UNLINK]"));

  // Clears the first call's lines, so that the checks below see the second call alone. An [UNLINK]
  // line is logged when a link was really removed, so none may appear now.
  log.clear();
  EXPECT_EQ(MemberinfoDelete(&vd, a_text_.c_str()), 0);
  EXPECT_TRUE(log.at(LOG_ERR).empty()) << log.dump();
  EXPECT_TRUE(log.matching("[UNLINK]").empty());
  EXPECT_TRUE(held_locks().empty());
}

// The unref must hold the node lock before it touches the link. When it cannot get it, it returns
// -1 and leaves both the link and the planted lock file alone.
TEST_F(MemberTest, UnrefWithoutNodeLockKeepsLink) {
  seed_node(a_);
  symlink(("../../../VDisk/" + u_).c_str(), node_link(a_, u_).c_str());
  const std::string lock = "/tmp/NODE-" + a_text_;
  write_file(lock, "1\n");
  cfg_node_lock_timeout_ms = 0;

  EXPECT_EQ(NodeUpdate_UnrefVDisk(a_text_.c_str(), u_.c_str()), -1);
  EXPECT_TRUE(path_exists(node_link(a_, u_)));
  EXPECT_EQ(read_file(lock), "1\n");
}

// The list is written in its own order, 17 before 5, without sorting. An empty list is a success
// that writes nothing, both when no file exists and when one does.
TEST_F(MemberTest, MembershipStoreWritesOneLinePerMemberInOrder) {
  OpenMember om(vdisk_dir(u_), a_text_);
  const std::string file = vdisk_dir(u_) + "/membership";
  VDisk none = entry(VDiskDraft(u_));
  LogCapture log;

  ASSERT_EQ(MembershipStore(&none, om.path(), om.vdiskfd()), 0);
  EXPECT_FALSE(path_exists(file));

  // The last number is the largest a uint32_t holds. Printed as a signed value it would come out
  // as -1.
  VDisk vd = entry(VDiskDraft(u_).with_members({17, 5, 4294967295u}));
  ASSERT_EQ(MembershipStore(&vd, om.path(), om.vdiskfd()), 0);
  EXPECT_EQ(read_file(file), "17\n5\n4294967295\n");
  // One line for two calls: the empty list before this one left no trace in the log.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"debug: MembershipStore(): " + vdisk_dir(u_) +
                                                   "/membership"}));

  // An empty list keeps what is stored.
  ASSERT_EQ(MembershipStore(&none, om.path(), om.vdiskfd()), 0);
  EXPECT_EQ(read_file(file), "17\n5\n4294967295\n");
}

// Checks how strictly the membership file is read, and that a refused file gives the caller
// neither members nor a count.
TEST_F(MemberTest, MembershipLoad) {
  struct Case {
    std::string content;
    int result;
    std::vector<uint32_t> members;
    int32_t count;  // 99: untouched
    std::string error;
  };
  const std::string vp = vdisk_dir(u_);
  const std::string malformed = "error: MembershipLoad(): Malformed file " + vp + "/membership";
  // A last line without its newline spoils the whole file: "5\n17" yields no members, not even the
  // 5. An empty line, a zero or a text without a leading number does the same. Leading blanks and
  // trailing letters are accepted, so "12abc" gives 12. 4294967297 is 2^32 + 1 and ends up as 1.
  // An empty file succeeds but leaves the count alone.
  const std::vector<Case> cases = {
      {"5\n17\n9\n", 0, {5, 17, 9}, 3, ""}, {"", 0, {}, 99, ""},
      {"5\n17", -1, {}, 99, malformed},     {"5\n\n9\n", -1, {}, 99, malformed},
      {"0\n", -1, {}, 99, malformed},       {"x\n", -1, {}, 99, malformed},
      {"12abc\n", 0, {12}, 1, ""},          {" 7\n", 0, {7}, 1, ""},
      {"4294967297\n", 0, {1}, 1, ""},  // the low 32 bits
  };
  OpenMember om(vp, a_text_);
  for (const Case& c : cases) {
    SCOPED_TRACE("content \"" + c.content + "\"");
    write_file(vp + "/membership", c.content);
    MemberList members;
    // Starts from a value that no row produces by counting, so an untouched count can be told from
    // a written one.
    int32_t count = 99;
    LogCapture log;
    // Counted while the two descriptors of om are open, so they cancel out. An equal number
    // afterwards means that the load closed its file, on the refusing paths too.
    const size_t fds = open_fd_count();

    EXPECT_EQ(MembershipLoad(&members, &count, om.path(), om.vdiskfd()), c.result);

    std::vector<uint32_t> ids;
    for (const Member& m : members) {
      // The text form is made from the number as stored. For 4294967297 it is therefore "1", not
      // the text in the file.
      ids.push_back(m.mbe.node);
      EXPECT_EQ(std::string(m.uuid), std::to_string(m.mbe.node));
    }
    EXPECT_EQ(ids, c.members);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(log.at(LOG_ERR),
              c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
    EXPECT_EQ(open_fd_count(), fds);
  }
}

// The count is optional, and the number in brackets is the running position of the member in the
// file.
TEST_F(MemberTest, MembershipLoadLogsEachMemberAndAcceptsNullCount) {
  OpenMember om(vdisk_dir(u_), a_text_);
  write_file(vdisk_dir(u_) + "/membership", "5\n17\n");
  MemberList members;
  LogCapture log;
  ASSERT_EQ(MembershipLoad(&members, nullptr, om.path(), om.vdiskfd()), 0);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "debug: MembershipLoad(): " + vdisk_dir(u_) + "/membership=5 [1]",
                             "debug: MembershipLoad(): " + vdisk_dir(u_) + "/membership=17 [2]",
                         }));

  // A missing file is a failure, in contrast to an empty one, which loads as an empty list with
  // result 0.
  std::filesystem::remove(vdisk_dir(u_) + "/membership");
  MemberList none;
  log.clear();
  EXPECT_EQ(MembershipLoad(&none, nullptr, om.path(), om.vdiskfd()), -1);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "error: fd_openat(): openat(membership): No such file or directory"}));
}

}  // namespace
