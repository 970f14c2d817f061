/*
 * Runs the datastore calls against a real directory tree and compares the files, links and log
 * lines they leave. DatastoreCreate writes one text file per attribute and then links the sending
 * node under members; DatastoreUpdate_UnrefNode takes such a link away and deletes the datastore
 * once no member remains; DatastoreLoad reads the attributes back into an entry. The fixture holds
 * one prepared entry and its directory path, and tests damage the tree by hand between calls to
 * reach the failure paths. Log order matters, because it shows the order of the steps on disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "object.hpp"
#include "open_fds.hpp"
#include "store_fixture.hpp"
#include "temp_dir.hpp"
#include "wire_message.hpp"

namespace {

using Lines = std::vector<std::string>;

class DatastoreTest : public StoreTest {
 protected:
  // The numeric values all differ, so an attribute written from the wrong field shows up in the
  // files and the log.
  DatastoreTest() {
    uuid_ = ds_uuid(1);
    dir_ = ds_dir(uuid_);
    dse_ = make_dse(uuid_);
    set_text(dse_.description, "fast pool");
    dse_.sector_size = 4096;
    dse_.replicas = 3;
    dse_.stripes = 2;
    dse_.overcommit = 150;
  }

  // A DS_PING header from node `k` of this test.
  Hdr from(int k) {
    Hdr h = make_hdr(node_id(k));
    h.type = DS_PING;
    return h;
  }
  // ASSERT_EQ returns from this helper only, so a failed create is reported but the calling test
  // runs on.
  void create_from(int k) {
    Hdr h = from(k);
    ASSERT_EQ(DatastoreCreate(&h, &dse_), 0) << log_.dump();
  }
  // Returns the raw file text, so expected values carry the trailing newline.
  std::string attr(const std::string& key) { return read_file(dir_ + "/" + key); }
  std::string member(int k) { return dir_ + "/members/" + node_text(k); }

  std::string uuid_;
  std::string dir_;
  DatastoreEntry dse_;
  LogCapture log_;
};

TEST_F(DatastoreTest, FirstCreateMakesTheDirectoryAttributesAndMemberLink) {
  size_t fds = open_fd_count();
  create_from(1);
  EXPECT_EQ(open_fd_count(), fds);
  EXPECT_EQ(attr("uuid"), uuid_ + "\n");
  EXPECT_EQ(attr("name"), "ds-" + uuid_ + "\n");
  EXPECT_EQ(attr("description"), "fast pool\n");
  EXPECT_EQ(attr("sector_size"), "4096\n");
  EXPECT_EQ(attr("replicas"), "3\n");
  EXPECT_EQ(attr("stripes"), "2\n");
  EXPECT_EQ(attr("overcommit"), "150\n");
  // The target is relative to the members directory: three steps up pass the datastore and
  // Datastore and reach the work directory, where Node lies.
  EXPECT_EQ(read_link(member(1)), "../../../Node/" + node_text(1));
  struct stat st;
  EXPECT_TRUE(stat((dir_ + "/vdisks").c_str(), &st) == 0 && S_ISDIR(st.st_mode));

  const std::string& p = dir_;
  const std::string id = node_text(1);
  // The exact list fixes the order: directories, attributes, vdisks and members, and the node's
  // link last. A create that stops early therefore leaves no member link.
  EXPECT_EQ(log_.lines(),
            (Lines{
                "info: DatastoreCreate(): Create Datastore " + uuid_,
                "debug: DatastoreCreate(): " + work() + "/Datastore [MKDIR]",
                "debug: DatastoreCreate(): " + p + " [MKDIR]",
                "debug: DatastoreCreate(): " + p + "/uuid=" + uuid_,
                "debug: DatastoreCreate(): " + p + "/name=ds-" + uuid_,
                "debug: DatastoreCreate(): " + p + "/description=fast pool",
                "debug: DatastoreCreate(): " + p + "/sector_size=4096",
                "debug: DatastoreCreate(): " + p + "/replicas=3",
                "debug: DatastoreCreate(): " + p + "/stripes=2",
                "debug: DatastoreCreate(): " + p + "/overcommit=150",
                "debug: DatastoreCreate(): " + p + "/vdisks [MKDIR]",
                "debug: DatastoreCreate(): " + p + "/members [MKDIR]",
                "info: DatastoreCreate(): Update Datastore " + uuid_ + " ref Node " + id,
                "debug: DatastoreCreate(): " + p + "/members/" + id + " [SYMLINK ../../../Node/" +
                    id + "]",
            }));
}

TEST_F(DatastoreTest, RepeatedCreateRewritesAndASecondNodeAddsItsLink) {
  create_from(1);
  // Longer than the value that replaces it, so leftover text would show if the rewrite did not
  // truncate.
  write_file(dir_ + "/description", "an older and much longer description\n");
  set_text(dse_.name, "renamed");
  log_.clear();
  create_from(1);
  EXPECT_EQ(attr("name"), "renamed\n");
  EXPECT_EQ(attr("description"), "fast pool\n");
  // The link from the first create is still there, so nothing is linked or logged again. Only the
  // new node below adds a "ref Node" line.
  EXPECT_TRUE(log_.matching("ref Node").empty()) << log_.dump();

  create_from(2);
  EXPECT_EQ(read_link(member(2)), "../../../Node/" + node_text(2));
  EXPECT_EQ(read_link(member(1)), "../../../Node/" + node_text(1));
  EXPECT_EQ(log_.matching("ref Node").size(), 1u);
}

// Presence is judged by the name alone. A regular file or a link leading elsewhere is neither
// replaced nor corrected, and the create still succeeds.
TEST_F(DatastoreTest, AnyExistingMemberEntryCountsAsPresent) {
  create_from(1);
  ASSERT_EQ(unlink(member(1).c_str()), 0);
  write_file(member(1), "a regular file\n");
  ASSERT_EQ(symlink("/elsewhere", member(2).c_str()), 0);
  log_.clear();
  create_from(1);
  create_from(2);
  EXPECT_EQ(read_file(member(1)), "a regular file\n");
  EXPECT_EQ(read_link(member(2)), "/elsewhere");
  EXPECT_TRUE(log_.matching("ref Node").empty()) << log_.dump();
}

TEST_F(DatastoreTest, FailedWriteEndsTheCreateBeforeTheMemberLink) {
  ASSERT_EQ(mkdir((work() + "/Datastore").c_str(), 0777), 0);
  ASSERT_EQ(mkdir(dir_.c_str(), 0777), 0);
  // A directory in the place of an attribute file makes its open fail. Since stripes comes after
  // replicas and before overcommit, the test can see both what was written and what was never
  // reached. The two directories above must exist first, and the create accepts them as they are.
  ASSERT_EQ(mkdir((dir_ + "/stripes").c_str(), 0777), 0);
  Hdr h = from(1);
  size_t fds = open_fd_count();
  EXPECT_EQ(DatastoreCreate(&h, &dse_), -1);
  EXPECT_EQ(open_fd_count(), fds);
  EXPECT_EQ(attr("replicas"), "3\n") << "earlier writes stay";
  EXPECT_FALSE(path_exists(dir_ + "/overcommit"));
  EXPECT_FALSE(path_exists(dir_ + "/members"));
  EXPECT_EQ(log_.at(LOG_ERR), Lines{"error: fd_openat(): openat(stripes): Is a directory"});
}

TEST_F(DatastoreTest, MembersLeaveOneByOneAndTheLastDeletesTheDatastore) {
  create_from(1);
  create_from(2);
  // Puts an entry in vdisks, so the final delete has to clear a directory that is not empty. The
  // link does not keep the datastore alive; only members count.
  ASSERT_EQ(symlink(("../../../VDisk/" + vdisk_uuid(1)).c_str(),
                    (dir_ + "/vdisks/" + vdisk_uuid(1)).c_str()),
            0);
  log_.clear();
  EXPECT_EQ(DatastoreUpdate_UnrefNode(uuid_.c_str(), node_text(1).c_str()), 0);
  EXPECT_FALSE(path_exists(member(1)));
  EXPECT_TRUE(path_exists(member(2)));
  EXPECT_EQ(log_.lines(), Lines{"info: DatastoreUpdate_UnrefNode(): Update Datastore " + uuid_ +
                                " unref Node " + node_text(1)});

  log_.clear();
  // With node 1 gone this is the last member, so the unref line is followed by the delete line.
  // The parent Datastore directory stays.
  EXPECT_EQ(DatastoreUpdate_UnrefNode(uuid_.c_str(), node_text(2).c_str()), 0);
  EXPECT_FALSE(path_exists(dir_));
  EXPECT_TRUE(path_exists(work() + "/Datastore"));
  EXPECT_EQ(log_.at(LOG_INFO),
            (Lines{"info: DatastoreUpdate_UnrefNode(): Update Datastore " + uuid_ + " unref Node " +
                       node_text(2),
                   "info: DatastoreUpdate_UnrefNode(): Delete Datastore " + uuid_}));
}

// A link that is already gone is no error. The call goes on to check for remaining members, finds
// none and deletes, so repeating a leave is harmless.
TEST_F(DatastoreTest, LeavingWithoutALinkStillDeletesAnEmptyDatastore) {
  create_from(1);
  ASSERT_EQ(unlink(member(1).c_str()), 0);
  EXPECT_EQ(DatastoreUpdate_UnrefNode(uuid_.c_str(), node_text(1).c_str()), 0);
  EXPECT_FALSE(path_exists(dir_));
}

// Unlike a missing link, any entry that resists unlink ends the call with -1 before the delete,
// and the attributes stay.
TEST_F(DatastoreTest, LeavingFailsWhenTheLinkCannotBeRemoved) {
  create_from(1);
  ASSERT_EQ(unlink(member(1).c_str()), 0);
  ASSERT_EQ(mkdir(member(1).c_str(), 0777), 0);  // unlink fails with EISDIR
  log_.clear();
  EXPECT_EQ(DatastoreUpdate_UnrefNode(uuid_.c_str(), node_text(1).c_str()), -1);
  EXPECT_TRUE(path_exists(dir_ + "/uuid"));
  EXPECT_EQ(log_.at(LOG_ERR),
            Lines{"error: DatastoreUpdate_UnrefNode(): unlink(" + member(1) + "): Is a directory"});
}

TEST_F(DatastoreTest, LoadGivesTheEntryBack) {
  create_from(1);
  // A 14-character uuid fills its field without a terminator.
  std::string uuid14 = (uuid_ + "zzzzzzzzzzzzzz").substr(0, 14);
  // Only the file's content changes, not the directory's name, so the loaded uuid is shown to come
  // from the file and not from the argument.
  write_file(dir_ + "/uuid", uuid14 + "\n");
  DatastoreEntry want = dse_;
  set_text(want.uuid, uuid14);
  log_.clear();
  DatastoreEntry got;
  // Bytes the load fails to set stay 0xff and break the memcmp below, which covers the whole
  // entry, including the unused tails of its text fields.
  memset(&got, 0xff, sizeof(got));
  size_t fds = open_fd_count();
  ASSERT_EQ(DatastoreLoad(uuid_.c_str(), &got), 0) << log_.dump();
  EXPECT_EQ(open_fd_count(), fds);
  EXPECT_EQ(memcmp(&got, &want, sizeof(got)), 0);
  const std::string& p = dir_;
  // Text attributes are logged with their length in parentheses, such as 9 for "fast pool";
  // numbers are logged without one.
  EXPECT_EQ(log_.lines(), (Lines{
                              "info: DatastoreLoad(): Load Datastore " + uuid_,
                              "debug: DatastoreLoad(): " + p + " [OPEN]",
                              "debug: DatastoreLoad(): " + p + "/uuid=" + uuid14 + " (14)",
                              "debug: DatastoreLoad(): " + p + "/name=ds-" + uuid_ + " (" +
                                  std::to_string(3 + uuid_.size()) + ")",
                              "debug: DatastoreLoad(): " + p + "/description=fast pool (9)",
                              "debug: DatastoreLoad(): " + p + "/sector_size=4096",
                              "debug: DatastoreLoad(): " + p + "/replicas=3",
                              "debug: DatastoreLoad(): " + p + "/stripes=2",
                              "debug: DatastoreLoad(): " + p + "/overcommit=150",
                          }));
}

// A number too large for its field is no error; the high bits are dropped. 70000 - 65536 leaves
// 4464 in replicas, and 256 leaves 0 in overcommit. The log shows the value after the cut, not the
// file's text.
TEST_F(DatastoreTest, LoadCutsValuesToTheirFields) {
  create_from(1);
  write_file(dir_ + "/replicas", "70000\n");
  write_file(dir_ + "/overcommit", "256\n");
  DatastoreEntry got;
  ASSERT_EQ(DatastoreLoad(uuid_.c_str(), &got), 0) << log_.dump();
  EXPECT_EQ(got.replicas, 4464);
  EXPECT_EQ(got.overcommit, 0);
  EXPECT_TRUE(log_.has("debug: DatastoreLoad(): " + dir_ + "/replicas=4464"));
}

TEST_F(DatastoreTest, LoadFailures) {
  create_from(1);
  // One character more than the 14 the field holds, so the text load refuses it.
  write_file(dir_ + "/uuid", std::string(15, 'u') + "\n");
  DatastoreEntry got;
  EXPECT_EQ(DatastoreLoad(uuid_.c_str(), &got), -1);
  // Restored so that the next load gets past uuid and fails at stripes. There "two" converts
  // nothing, and the resulting 0 counts as a failure just as -1 does.
  write_file(dir_ + "/uuid", uuid_ + "\n");
  write_file(dir_ + "/stripes", "two\n");
  EXPECT_EQ(DatastoreLoad(uuid_.c_str(), &got), -1);
  EXPECT_EQ(DatastoreLoad(ds_uuid(2).c_str(), &got), -1);
  EXPECT_EQ(
      log_.at(LOG_ERR),
      (Lines{"error: StringLoad(): String too long in uuid: " + std::string(15, 'u'),
             "error: DatastoreLoad(): Failed to load " + dir_ + "/uuid: -1",
             "error: DatastoreLoad(): Failed to load " + dir_ + "/stripes: 0",
             "error: fd_open(): open(" + ds_dir(ds_uuid(2)) + "): No such file or directory"}));
}

// Whatever enters as a datastore or node uuid - an entry from a message, a
// text from a datastoremember file or an argument - is refused before it
// names a path, and the store stays exactly as it was.
TEST_F(DatastoreTest, UnsafeUuidsAreRefusedAndTouchNothing) {
  create_from(1);
  // Taken after a valid create, so the final comparison covers a populated store and would reveal
  // added as well as removed entries.
  std::string before = tree_listing(tmp_.path());
  Hdr h = from(1);
  // Joined to the Datastore path, ".." would name the work directory itself, so creating there
  // would scatter attribute files over the whole store.
  DatastoreEntry dotdot = make_dse("..");
  DatastoreEntry slash = make_dse("a/../..");
  DatastoreEntry empty = make_dse("");
  DatastoreEntry got;
  log_.clear();
  EXPECT_EQ(DatastoreCreate(&h, &dotdot), -1);
  EXPECT_EQ(DatastoreCreate(&h, &slash), -1);
  EXPECT_EQ(DatastoreCreate(&h, &empty), -1);
  EXPECT_EQ(DatastoreUpdate_UnrefNode("..", node_text(1).c_str()), -1);
  EXPECT_EQ(DatastoreUpdate_UnrefNode(".", node_text(1).c_str()), -1);
  // The datastore uuid is valid here, which shows that the node argument is checked too. Under
  // members, this text would resolve to the members directory itself.
  EXPECT_EQ(DatastoreUpdate_UnrefNode(uuid_.c_str(), "../members"), -1);
  // Resolves to the existing Datastore directory, so the refusal comes from the form of the text
  // and not from a missing path.
  EXPECT_EQ(DatastoreLoad("../Datastore", &got), -1);
  EXPECT_EQ(tree_listing(tmp_.path()), before);
  EXPECT_EQ(log_.at(LOG_ERR), (Lines{
                                  "error: DatastoreCreate(): Unsafe uuid ..",
                                  "error: DatastoreCreate(): Unsafe uuid a/../..",
                                  "error: DatastoreCreate(): Unsafe uuid ",
                                  "error: DatastoreUpdate_UnrefNode(): Unsafe uuid ..",
                                  "error: DatastoreUpdate_UnrefNode(): Unsafe uuid .",
                                  "error: DatastoreUpdate_UnrefNode(): Unsafe uuid ../members",
                                  "error: DatastoreLoad(): Unsafe uuid ../Datastore",
                              }));
}

}  // namespace
