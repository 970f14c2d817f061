#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "config.hpp"
#include "log_capture.hpp"
#include "object.hpp"
#include "open_fds.hpp"
#include "temp_dir.hpp"
#include "vdisk_fixture.hpp"

namespace {

using Changes = std::vector<std::string>;

// How every fence check starts: no descriptor above 2, no signal blocked or
// ignored, at the head of its own process group.
const std::string kCleanStart = "fds= sigblk=0000000000000000 sigign=0000000000000000 pgrp=own";

// Shares three node ids, one datastore and one vdisk uuid among the tests. seed_cluster() has to
// run before seed_vdisk(), so that the node and datastore records exist when the vdisk is linked
// to them. fence_ lives in the fixture's temporary directory and takes the fence calls unless a
// test sets up another program.
class VDiskCreateTest : public VDiskStoreTest {
 protected:
  VDiskCreateTest()
      : a_(node_id(1)),
        b_(node_id(2)),
        c_(node_id(3)),
        ds_(ds_uuid(1)),
        u_(vdisk_uuid(1)),
        fence_(tmp_.path()) {}

  // Nodes A, B, C in datastore DS, as the node and datastore records leave them.
  void seed_cluster() {
    for (uint32_t id : {a_, b_, c_}) seed_node(id, ds_);
    seed_datastore(ds_);
  }

  // Vdisk U as created by A and then reported by B, both members with a
  // record, count 5.
  void seed_vdisk() {
    // The draft's default count is 5, so A's entry creates the vdisk and B's finds an equal count,
    // which adds B's record without a fence check; the last assertion holds that. The two entries
    // are built separately because VDiskCreate also writes into the entry it is given.
    VDiskDraft draft = VDiskDraft(u_).with_members({a_, b_}).with_frontends({"10.0.0.1"});
    VDisk by_a = entry(draft);
    VDisk by_b = entry(draft);
    ASSERT_EQ(VDiskCreate(ptr(hdr(a_)), &by_a), 0);
    ASSERT_EQ(VDiskCreate(ptr(hdr(b_)), &by_b), 0);
    ASSERT_TRUE(fence_.calls().empty());
  }

  // Gives VDiskCreate a pointer to a header built in the argument list. Such a temporary lives
  // until the end of the full expression, so the pointer is good for that one call and must not be
  // stored.
  static const Hdr* ptr(const Hdr& h) { return &h; }

  // Names are sorted because directory iteration has no fixed order; the order is that of text,
  // not of numbers. A vdisk without a memberinfo directory, or one that does not exist, gives an
  // empty list instead of an exception.
  std::vector<std::string> member_records() const {
    std::vector<std::string> out;
    const std::string dir = vdisk_dir(u_) + "/memberinfo";
    if (!path_exists(dir)) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string call_line(uint32_t member) const {
    return "uuid=" + u_ + " member=" + std::to_string(member) + " env= " + kCleanStart;
  }

  std::string t(uint32_t id) const { return std::to_string(id); }

  uint32_t a_, b_, c_;
  std::string ds_, u_;
  FenceStandin fence_;
};

// Every case of an entry from A: for an absent vdisk with and without a
// transaction, and for the known vdisk U (members A and B, count 5) with a
// transaction, a stale, an equal and a higher count. The entry lists A and C,
// and brings new sectors, seqno and numkeys.
TEST_F(VDiskCreateTest, UpdateTable) {
  // In changes, "+" marks a path that appeared, "-" one that went and "~" one whose content
  // differs. The list is compared whole, so a file touched beyond it fails the case. records names
  // the member directories left afterwards, and fence_runs tells whether the check must have been
  // called.
  struct Case {
    const char* name;
    bool known;
    uint32_t transaction_id;
    uint16_t count;
    Changes changes;
    std::vector<std::string> records;
    bool fence_runs;
  };
  const std::string v = "VDisk/" + u_, ma = v + "/memberinfo/" + t(a_),
                    mb = v + "/memberinfo/" + t(b_);
  // What goes when B is no longer listed: its record directory and the nine files that
  // seed_vdisk() left in it. The link under B's node is added separately in applied, as it lies
  // outside the vdisk's directory.
  const Changes dropped_b = {"-" + mb,
                             "-" + mb + "/frontend",
                             "-" + mb + "/membership_gen_count",
                             "-" + mb + "/nodestatus",
                             "-" + mb + "/numkeys",
                             "-" + mb + "/port",
                             "-" + mb + "/seqno",
                             "-" + mb + "/snap_limit",
                             "-" + mb + "/st_mem",
                             "-" + mb + "/status"};
  // Takes the first list by value, so dropped_b and applied stay as they are for further use.
  // Sorting skips the sign in front: by whole strings "-VDisk/..." would come before "~Node/...",
  // while tree_changes goes by path alone.
  auto with = [](Changes a, const Changes& b) {
    a.insert(a.end(), b.begin(), b.end());
    // In path order, as tree_changes lists them.
    std::sort(a.begin(), a.end(),
              [](const std::string& x, const std::string& y) { return x.substr(1) < y.substr(1); });
    return a;
  };
  // The effect of an entry that is accepted in full. Against the seeded values, A's numkeys goes
  // from 3 to 8 and seqno from 11 to 99, sectors from 2048 to 4096, and the member list from A, B
  // to A, C. C is listed but gets no record, because a record comes with an entry its own node
  // sends.
  const Changes applied =
      with(dropped_b, {"-Node/" + t(b_) + "/vdisks/" + u_, "~" + ma + "/numkeys",
                       "~" + ma + "/seqno", "~" + v + "/membership", "~" + v + "/sectors"});
  // A transaction outweighs the count: with count 6 against the stored 5 the known vdisk still
  // gets nothing but the sender's seqno, and an absent one is not created, though the VDisk
  // directory itself is. Without a transaction, 4 is stale and moves the seqno alone, 5 applies
  // the entry but leaves both count files as they are, and 6 raises them and runs the check.
  const std::vector<Case> cases = {
      {"absent, in a transaction", false, 7, 6, {"+VDisk"}, {}, false},
      {"absent",
       false,
       0,
       6,
       {"+Datastore/" + ds_ + "/vdisks/" + u_,
        "+Node/" + t(a_) + "/vdisks/" + u_,
        "+VDisk",
        "+" + v,
        "+" + v + "/datastore",
        "+" + v + "/description",
        "+" + v + "/highest_gen_count",
        "+" + v + "/memberinfo",
        "+" + ma,
        "+" + ma + "/frontend",
        "+" + ma + "/membership_gen_count",
        "+" + ma + "/nodestatus",
        "+" + ma + "/numkeys",
        "+" + ma + "/port",
        "+" + ma + "/seqno",
        "+" + ma + "/snap_limit",
        "+" + ma + "/st_mem",
        "+" + ma + "/status",
        "+" + v + "/membership",
        "+" + v + "/name",
        "+" + v + "/replicas",
        "+" + v + "/sector_size",
        "+" + v + "/sectors",
        "+" + v + "/snapshot",
        "+" + v + "/snapshots",
        "+" + v + "/st_mems",
        "+" + v + "/st_size",
        "+" + v + "/uuid"},
       {t(a_)},
       false},
      {"known, in a transaction", true, 7, 6, {"~" + ma + "/seqno"}, {t(a_), t(b_)}, false},
      {"known, stale count", true, 0, 4, {"~" + ma + "/seqno"}, {t(a_), t(b_)}, false},
      {"known, equal count", true, 0, 5, applied, {t(a_)}, false},
      {"known, higher count",
       true,
       0,
       6,
       with(applied, {"~" + ma + "/membership_gen_count", "~" + v + "/highest_gen_count"}),
       {t(a_)},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The store is rebuilt for each case, since the expected changes are counted from the seeded
    // state. fence_ is cleared as well, or a call recorded by an earlier case would be taken for
    // this one's.
    std::filesystem::remove_all(work());
    std::filesystem::create_directory(work());
    seed_cluster();
    if (c.known) seed_vdisk();
    fence_.clear();
    // Taken after the seeding and before the call, so that the difference shows the effect of this
    // one entry.
    const auto before = tree_map(work());
    VDiskDraft draft = VDiskDraft(u_)
                           .with_count(c.count)
                           .with_transaction(c.transaction_id)
                           .with_members({a_, c_})
                           .with_frontends({"10.0.0.1"})
                           .with_sectors(4096)
                           .with_seqno(99);
    draft.numkeys = 8;
    VDisk vd = entry(draft);
    LogCapture log;
    // Counted once the capture exists, so that a difference after the call can be put down to a
    // descriptor VDiskCreate left open.
    const size_t fds = open_fd_count();

    EXPECT_EQ(VDiskCreate(ptr(hdr(a_)), &vd), 0) << log.dump();

    EXPECT_EQ(tree_changes(before, tree_map(work())), c.changes);
    EXPECT_EQ(member_records(), c.records);
    if (c.fence_runs) {
      EXPECT_EQ(fence_.calls(), std::vector<std::string>{call_line(a_)});
      const std::string args = fence_.path() + " uuid=" + u_ + " member=" + t(a_);
      EXPECT_EQ(log.matching("Quorumgate"),
                (std::vector<std::string>{"info: Quorumgate(): Call " + args,
                                          "info: Quorumgate(): Return " + args}));
    } else {
      EXPECT_TRUE(fence_.calls().empty());
      EXPECT_TRUE(log.matching("Quorumgate").empty());
    }
    // The three cases with a single change are those where the entry was not applied (a
    // transaction or a stale count). In the others sectors and membership must hold the entry's
    // values, whether the vdisk was created or updated.
    if (c.changes.size() > 1) {
      EXPECT_EQ(read_file(vdisk_dir(u_) + "/sectors"), "4096\n");
      EXPECT_EQ(read_file(vdisk_dir(u_) + "/membership"), t(a_) + "\n" + t(c_) + "\n");
    }
    EXPECT_TRUE(log.at(LOG_ERR).empty()) << log.dump();
    EXPECT_EQ(open_fd_count(), fds);
    EXPECT_TRUE(held_locks().empty());
  }
}

// The entry lists B before A, and the membership file must keep that order instead of sorting it.
// A record is made for the sender A and not for B. The draft names no frontends, and the record
// then has neither a frontend nor a nodestatus file, both of which UpdateTable expects when one is
// given.
TEST_F(VDiskCreateTest, CreationWritesEveryAttributeAndLogsEachStep) {
  seed_cluster();
  VDisk vd = entry(VDiskDraft(u_).with_members({b_, a_}));
  LogCapture log;

  ASSERT_EQ(VDiskCreate(ptr(hdr(a_)), &vd), 0) << log.dump();

  using Tree = std::map<std::string, std::string>;
  const std::string v = vdisk_dir(u_), w = work(), mb = v + "/memberinfo/" + t(a_);
  EXPECT_EQ(tree_map(v), (Tree{
                             {"description", "plain\n"},
                             {"highest_gen_count", "5\n"},
                             {"memberinfo", "<dir>"},
                             {"memberinfo/" + t(a_), "<dir>"},
                             {"memberinfo/" + t(a_) + "/membership_gen_count", "5\n"},
                             {"memberinfo/" + t(a_) + "/numkeys", "3\n"},
                             {"memberinfo/" + t(a_) + "/port", "3260\n"},
                             {"memberinfo/" + t(a_) + "/seqno", "11\n"},
                             {"memberinfo/" + t(a_) + "/snap_limit", "10\n"},
                             {"memberinfo/" + t(a_) + "/st_mem", "1\n"},
                             {"memberinfo/" + t(a_) + "/status", "2\n"},
                             {"membership", t(b_) + "\n" + t(a_) + "\n"},
                             {"name", "disk\n"},
                             {"replicas", "2\n"},
                             {"sector_size", "512\n"},
                             {"sectors", "2048\n"},
                             {"snapshot", "0\n"},
                             {"snapshots", "<dir>"},
                             {"st_mems", "4\n"},
                             {"st_size", "64\n"},
                             {"uuid", u_ + "\n"},
                         }));
  // Compared as a whole, so the order of the steps is fixed too. highest_gen_count comes after the
  // other attributes of the vdisk: a directory without it is one whose creation stopped on the
  // way, which CreationCutShortIsCompletedByTheNextEntry builds on. A step moved behind the count
  // would no longer be made up for by the next entry.
  const std::vector<std::string> expected = {
      "debug: VDiskCreate(): " + w + "/VDisk [MKDIR]",
      "debug: VDiskCreate(): " + v + " [STAT]",
      "debug: VDiskCreate(): " + v + " [MKDIR]",
      "debug: VDiskCreate(): " + v + "/memberinfo [MKDIR]",
      "info: VDiskCreate(): Create VDisk " + u_ + " by Node " + t(a_),
      "debug: VDiskCreate(): " + v + "/uuid=" + u_,
      "debug: VDiskCreate(): " + v + "/name=disk",
      "debug: VDiskCreate(): " + v + "/sector_size=512",
      "debug: VDiskCreate(): " + v + "/sectors=2048",
      "debug: VDiskCreate(): " + v + "/replicas=2",
      "debug: VDiskCreate(): " + v + "/st_mems=4",
      "debug: VDiskCreate(): " + v + "/st_size=64",
      "debug: VDiskCreate(): " + v + "/snapshot=0",
      "debug: VDiskCreate(): " + v + "/snapshots [MKDIR]",
      "debug: VDiskCreate(): " + v + "/description=plain",
      "debug: VDiskCreate(): " + v + "/highest_gen_count=5",
      "debug: MembershipStore(): " + v + "/membership",
      "debug: VDiskCreate(): " + v + "/memberinfo/" + t(a_) + " [MKDIR]",
      "info: MemberinfoCreate(): Update VDisk " + u_ + " add Member " + t(a_),
      "debug: MemberinfoCreate(): " + mb + "/membership_gen_count=5",
      "debug: MemberinfoCreate(): " + mb + "/numkeys=3",
      "debug: MemberinfoCreate(): " + mb + "/seqno=11",
      "debug: MemberinfoCreate(): " + mb + "/status=2",
      "debug: MemberinfoCreate(): " + mb + "/port=3260",
      "debug: MemberinfoCreate(): " + mb + "/st_mem=1",
      "debug: MemberinfoCreate(): " + mb + "/snap_limit=10",
  };
  EXPECT_EQ(log.lines(), expected);
}

// A snapshot has parent and snaptime in place of description and the snapshots directory, and its
// member record has no snap_limit. The test stores no parent vdisk beforehand, and the creation
// must succeed all the same.
TEST_F(VDiskCreateTest, SnapshotGetsParentAndSnaptimeOnly) {
  VDisk vd = entry(VDiskDraft(u_).with_members({a_}).snapshot_of(vdisk_uuid(2)));
  ASSERT_EQ(VDiskCreate(ptr(hdr(a_)), &vd), 0);

  const std::string v = vdisk_dir(u_);
  EXPECT_EQ(read_file(v + "/snapshot"), "1\n");
  EXPECT_EQ(read_file(v + "/parent"), vdisk_uuid(2) + "\n");
  EXPECT_EQ(read_file(v + "/snaptime"), "13-05-07_08.09.10\n");
  EXPECT_FALSE(path_exists(v + "/description"));
  EXPECT_FALSE(path_exists(v + "/snapshots"));
  EXPECT_TRUE(path_exists(v + "/memberinfo/" + t(a_) + "/status"));
  EXPECT_FALSE(path_exists(v + "/memberinfo/" + t(a_) + "/snap_limit"));
}

TEST_F(VDiskCreateTest, FixedWidthTextsAreWrittenUpToZeroOrWhole) {
  VDisk full = entry(VDiskDraft(u_));
  // Both texts fill their fields to the last byte, 28 for the name and 32 for the description, so
  // the writer has to stop at the field's width and not look for a terminator. memcpy is used
  // because strcpy would put its zero byte past the end of the field.
  memcpy(full.vde.name.name, "abcdefghijklmnopqrstuvwxyz01", 28);  // no zero byte
  memcpy(full.vde.description.descr, "0123456789abcdefghijklmnopqrstuv", 32);
  ASSERT_EQ(VDiskCreate(ptr(hdr(a_)), &full), 0);
  EXPECT_EQ(read_file(vdisk_dir(u_) + "/name"), "abcdefghijklmnopqrstuvwxyz01\n");
  EXPECT_EQ(read_file(vdisk_dir(u_) + "/description"), "0123456789abcdefghijklmnopqrstuv\n");

  // A uuid of 14 characters, the other limit besides the full name and description. It is not one
  // of the vdisk_uuid() values, so the lock file named after it is registered here for removal. In
  // the name, the bytes after the zero must not reach the file: "ab", zero, "cd" is stored as
  // "ab".
  const std::string u14 = "v" + std::string(13, 'q');
  remove_at_end("/tmp/VDISK-" + u14);
  VDisk longest = entry(VDiskDraft(u14));
  memcpy(longest.vde.name.name, "ab\0cd", 5);
  ASSERT_EQ(VDiskCreate(ptr(hdr(a_)), &longest), 0);
  EXPECT_EQ(read_file(vdisk_dir(u14) + "/uuid"), u14 + "\n");
  EXPECT_EQ(read_file(vdisk_dir(u14) + "/name"), "ab\n");
}

// Creation makes a member record for the sender if the entry lists it, while an update makes one
// for the sender whether listed or not. So A, which names B alone, has no record after its first
// entry and has one after the second, although both entries are alike.
TEST_F(VDiskCreateTest, SenderOutsideMemberListGetsRecordWithItsNextEntryOnly) {
  seed_cluster();
  VDisk first = entry(VDiskDraft(u_).with_members({b_}));
  ASSERT_EQ(VDiskCreate(ptr(hdr(a_)), &first), 0);
  EXPECT_TRUE(member_records().empty());

  VDisk next = entry(VDiskDraft(u_).with_members({b_}));
  ASSERT_EQ(VDiskCreate(ptr(hdr(a_)), &next), 0);
  EXPECT_EQ(member_records(), std::vector<std::string>{t(a_)});
}

// An entry from A that leaves out a local node keeps that node's record,
// its link and its place in the list (after the entry's members); the rest
// of the entry applies. A node that is not local is dropped as ever, and so
// is a local one from the list once its own record is gone; its link stays.
TEST_F(VDiskCreateTest, LocalMemberStaysWhatEverAnotherNodesEntryLists) {
  struct Case {
    const char* name;
    uint32_t local;
    std::vector<uint32_t> members;
    uint16_t count;
    std::string membership;
    std::vector<std::string> records;
    std::vector<uint32_t> kept;
    bool b_record_gone = false;  // as B's components leave it when B leaves U
  };
  // A local node is kept when it has a record and the entry leaves it out. With A and C listed and
  // B local, the file becomes A, C, B. An empty list leaves the file as it was, yet A, which is
  // not local, loses its record. C is local in one case but had neither a record nor a place in
  // the list, so it is not added, and B is dropped there as a node that is not local.
  const std::vector<Case> cases = {
      {"B omitted", b_, {a_}, 5, t(a_) + "\n" + t(b_) + "\n", {t(a_), t(b_)}, {b_}},
      {"B omitted, count raised",
       b_,
       {a_, c_},
       6,
       t(a_) + "\n" + t(c_) + "\n" + t(b_) + "\n",
       {t(a_), t(b_)},
       {b_}},
      {"empty list", b_, {}, 5, t(a_) + "\n" + t(b_) + "\n", {t(b_)}, {b_}},
      {"B listed", b_, {a_, b_}, 5, t(a_) + "\n" + t(b_) + "\n", {t(a_), t(b_)}, {}},
      {"local C never listed", c_, {a_}, 5, t(a_) + "\n", {t(a_)}, {}},
      {"B omitted after its record went", b_, {a_}, 5, t(a_) + "\n", {t(a_)}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(work());
    std::filesystem::create_directory(work());
    fence_.clear();
    seed_cluster();
    seed_vdisk();
    if (c.b_record_gone) std::filesystem::remove_all(vdisk_dir(u_) + "/memberinfo/" + t(b_));
    // Set after the seeding, so that the vdisk is built up without a local node and the setting
    // bears on the entry under test alone.
    local_members_set({c.local});
    VDisk vd = entry(VDiskDraft(u_)
                         .with_count(c.count)
                         .with_members(c.members)
                         .with_frontends({"10.0.0.1"})
                         .with_sectors(4096));
    LogCapture log;

    EXPECT_EQ(VDiskCreate(ptr(hdr(a_)), &vd), 0) << log.dump();
    // The setting outlives the call, so it is emptied at once: the next case seeds its vdisk anew
    // and has to do so with no local node.
    local_members_set({});

    EXPECT_EQ(read_file(vdisk_dir(u_) + "/membership"), c.membership);
    EXPECT_EQ(member_records(), c.records);
    // B's link follows from B being local and not from its record: it is still there in the last
    // case, where the record had gone before the entry came.
    EXPECT_EQ(path_exists(node_link(b_, u_)), c.local == b_);
    // VDiskCreate reports the nodes it kept through the entry itself. A local node that the entry
    // lists is not among them, since nothing had to be kept against the entry.
    EXPECT_EQ(vd.kept_local, c.kept);
    EXPECT_EQ(read_file(vdisk_dir(u_) + "/sectors"), "4096\n");
    EXPECT_TRUE(log.at(LOG_ERR).empty()) << log.dump();
    EXPECT_TRUE(held_locks().empty());
  }
}

// Senders below 1.8 carry the count's last two digits as ASCII.
TEST_F(VDiskCreateTest, CountOfOlderSenders) {
  struct Case {
    uint8_t major, minor;
    char old[2];
    uint16_t count;  // what mshipgencnt carries
    unsigned expected;
  };
  // The version is compared by major number first: 0.9 is older than 1.8 although 9 is more than
  // 8, and 2.0 is newer although 0 is less. Below 1.8 the characters '0' and '7' give 7 and the
  // 300 in the binary field is ignored; from 1.8 on the 300 counts.
  const std::vector<Case> cases = {
      {1, 7, {'0', '7'}, 300, 7},
      {0, 9, {'0', '7'}, 300, 7},
      {1, 8, {'0', '7'}, 300, 300},
      {2, 0, {'0', '7'}, 300, 300},
      {1, 7, {'9', '9'}, 300, 99},
      {1, 0, {'0', '0'}, 300, 0},
      // From 1.8 on the old characters are not looked at.
      {1, 8, {'\0', '\0'}, 300, 300},
      {2, 0, {'\xff', ':'}, 7, 7},
  };
  // Each case gets a vdisk of its own, so that it is a creation. On a shared one, a count of 7
  // after 300 would be stale and not be written.
  int k = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + " -> " +
                 std::to_string(c.expected));
    const std::string uuid = vdisk_uuid(k++);
    VDisk vd = entry(VDiskDraft(uuid).with_count(c.count).with_members({a_}));
    memcpy(vd.vde.name.old_mshipgencnt, c.old, 2);

    ASSERT_EQ(VDiskCreate(ptr(hdr(a_, c.major, c.minor)), &vd), 0);

    // The decoded count replaces the binary field in the entry, still in network byte order, so
    // code that reads the entry after the call needs no knowledge of the sender's version.
    EXPECT_EQ(ntohs(vd.vde.name.mshipgencnt), c.expected);  // the caller sees it too
    EXPECT_EQ(read_file(vdisk_dir(uuid) + "/highest_gen_count"), std::to_string(c.expected) + "\n");
    EXPECT_EQ(read_file(vdisk_dir(uuid) + "/memberinfo/" + t(a_) + "/membership_gen_count"),
              std::to_string(c.expected) + "\n");
  }
}

// Old count characters that are not two digits refuse the entry before
// anything of it is written: neither a new vdisk nor the update of a known
// one (not even the sender's seqno), and no fence check.
TEST_F(VDiskCreateTest, MalformedCountOfOlderSenderIsRefused) {
  seed_cluster();
  seed_vdisk();
  struct Case {
    uint8_t major, minor;
    char old[2];
    const char* hex;
  };
  // '/' and ':' are the characters just before '0' and just after '9', which a range check off by
  // one would let through. A leading blank or a trailing newline would pass a lenient number
  // parser, and '\xff' is negative where char is signed. hex holds both bytes as the error line
  // prints them.
  const std::vector<Case> cases = {
      {1, 7, {'\0', '\0'}, "0000"}, {1, 7, {'0', ':'}, "303a"},  {1, 7, {'\xff', '0'}, "ff30"},
      {0, 9, {' ', '7'}, "2037"},   {1, 0, {'7', '\n'}, "370a"}, {1, 7, {'/', '9'}, "2f39"},
  };
  int k = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    // Goes over the known vdisk and then one not yet in the store. The list is built once per
    // case, so k moves on by one each time and the second uuid is new. The binary field holds a
    // valid 9, above the stored 5: falling back on it would change the tree and run the check.
    for (const std::string& uuid : {u_, vdisk_uuid(k++)}) {
      const auto before = tree_map(work());
      VDisk vd = entry(VDiskDraft(uuid).with_count(9).with_members({a_, b_}).with_seqno(77));
      memcpy(vd.vde.name.old_mshipgencnt, c.old, 2);
      LogCapture log;

      EXPECT_EQ(VDiskCreate(ptr(hdr(a_, c.major, c.minor)), &vd), -1);

      EXPECT_EQ(tree_map(work()), before) << uuid;
      EXPECT_EQ(log.at(LOG_ERR), std::vector<std::string>{"error: VDiskCreate(): Malformed "
                                                          "generation count " +
                                                          std::string(c.hex) + " for vdisk " +
                                                          uuid + " from node " + t(a_)});
    }
  }
  EXPECT_EQ(read_file(vdisk_dir(u_) + "/highest_gen_count"), "5\n");
  EXPECT_TRUE(fence_.calls().empty());
}

TEST_F(VDiskCreateTest, OlderSenderRaisingTheCountRunsTheFenceCheck) {
  seed_cluster();
  seed_vdisk();
  // The binary count is 0, which would be stale against the stored 5. Only the characters "07"
  // make the count 7, so the check runs only if the decoding comes before the comparison.
  VDisk vd = entry(VDiskDraft(u_).with_count(0).with_members({a_, b_}));
  memcpy(vd.vde.name.old_mshipgencnt, "07", 2);

  ASSERT_EQ(VDiskCreate(ptr(hdr(a_, 1, 7)), &vd), 0);

  EXPECT_EQ(read_file(vdisk_dir(u_) + "/highest_gen_count"), "7\n");
  EXPECT_EQ(fence_.calls(), std::vector<std::string>{call_line(a_)});
}

// An empty list does not empty the membership file, but the records and node links of A and B both
// go, the sender's own included.
TEST_F(VDiskCreateTest, EmptyMemberListKeepsFileAndDropsEveryListedRecord) {
  seed_cluster();
  seed_vdisk();
  LogCapture log;
  VDisk vd = entry(VDiskDraft(u_).with_frontends({"10.0.0.1"}));

  ASSERT_EQ(VDiskCreate(ptr(hdr(a_)), &vd), 0) << log.dump();

  EXPECT_EQ(read_file(vdisk_dir(u_) + "/membership"), t(a_) + "\n" + t(b_) + "\n");
  EXPECT_TRUE(member_records().empty());
  EXPECT_FALSE(path_exists(node_link(a_, u_)));
  EXPECT_FALSE(path_exists(node_link(b_, u_)));
  EXPECT_TRUE(log.has("info: MemberinfoDelete(): Update VDisk " + u_ + " delete Member " + t(a_)));
  EXPECT_TRUE(log.has("info: MemberinfoDelete(): Update VDisk " + u_ + " delete Member " + t(b_)));
  EXPECT_TRUE(held_locks().empty());
}

TEST_F(VDiskCreateTest, FenceCheckExitStatusIsNotExamined) {
  TempDir dir;
  // Takes the fence calls in place of fence_ and ends with status 3. The update must succeed all
  // the same, and since B sends the raised count, the check is called for member B.
  FenceStandin exits3(dir.path(), 3);
  seed_cluster();
  seed_vdisk();
  LogCapture log;

  VDisk higher = entry(VDiskDraft(u_).with_count(6).with_members({a_, b_}));
  EXPECT_EQ(VDiskCreate(ptr(hdr(b_)), &higher), 0) << log.dump();
  EXPECT_EQ(exits3.calls(), std::vector<std::string>{call_line(b_)});

  // The count was raised before the check: the same count runs none.
  VDisk again = entry(VDiskDraft(u_).with_count(6).with_members({a_, b_}));
  EXPECT_EQ(VDiskCreate(ptr(hdr(a_)), &again), 0);
  EXPECT_EQ(exits3.calls().size(), 1u);
  EXPECT_TRUE(log.at(LOG_ERR).empty()) << log.dump();
}

TEST_F(VDiskCreateTest, FenceCheckThatFailsOrDiesIsWarnedAfterItsReturn) {
  struct Case {
    const char* name;
    const char* script;   // the fence-check program, a shell script
    const char* warning;  // after "Fence check <uuid> of member <id> ", or none
  };
  const Case cases[] = {
      {"exits 0", "exit 0", nullptr},
      {"exits 1", "exit 1", "exited with status 1"},
      {"killed by a signal", "kill -TERM $$", "killed by signal 15"},
  };
  seed_cluster();
  seed_vdisk();
  const std::string program = tmp_ / "fence-script";
  // Raised for each case, giving 6, 7 and 8: the store keeps the count of the case before, and an
  // equal one would not run the check at all.
  int count = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_script(program, c.script);
    cfg_fence_check = program;
    LogCapture log;

    VDisk higher = entry(VDiskDraft(u_).with_count(++count).with_members({a_, b_}));
    EXPECT_EQ(VDiskCreate(ptr(hdr(a_)), &higher), 0) << log.dump();

    const std::string args = program + " uuid=" + u_ + " member=" + t(a_);
    std::vector<std::string> expected = {"info: Quorumgate(): Call " + args,
                                         "info: Quorumgate(): Return " + args};
    if (c.warning != nullptr) {
      expected.push_back("warn: Quorumgate(): Fence check " + u_ + " of member " + t(a_) + " " +
                         c.warning);
    }
    EXPECT_EQ(log.matching("Quorumgate"), expected);
  }
}

TEST_F(VDiskCreateTest, MissingFenceProgramIsReportedByTheChild) {
  seed_cluster();
  seed_vdisk();
  const std::string missing = tmp_ / "no-such-fence-check";
  cfg_fence_check = missing;
  // The failed execve is logged in the child, whose memory the test does not see. This capture is
  // given a file path, and its lines hold those of the parent and the child together.
  SharedLogCapture log(tmp_ / "log");

  VDisk higher = entry(VDiskDraft(u_).with_count(6).with_members({a_, b_}));
  EXPECT_EQ(VDiskCreate(ptr(hdr(a_)), &higher), 0);

  const std::string args = missing + " uuid=" + u_ + " member=" + t(a_);
  std::vector<std::string> quorumgate;
  for (const std::string& line : log.lines())
    if (line.find("Quorumgate") != std::string::npos) quorumgate.push_back(line);
  EXPECT_EQ(
      quorumgate,
      (std::vector<std::string>{
          "info: Quorumgate(): Call " + args,
          "error: Quorumgate(): execve(" + missing + "): No such file or directory",
          // The child's exit status 1 is not the program's: no line about it.
          "info: Quorumgate(): Return " + args,
      }));
  EXPECT_EQ(read_file(vdisk_dir(u_) + "/highest_gen_count"), "6\n");

  VDisk again = entry(VDiskDraft(u_).with_count(6).with_members({a_, b_}));
  EXPECT_EQ(VDiskCreate(ptr(hdr(b_)), &again), 0);
  // Counts the calls over both updates. The count was stored as 6 before the program turned out to
  // be missing, so the second entry with 6 starts no further attempt.
  size_t calls = 0;
  for (const std::string& line : log.lines()) calls += line.find("Call ") != std::string::npos;
  EXPECT_EQ(calls, 1u);
}

// Written by a signal handler and read by ordinary code, hence volatile sig_atomic_t. Tests hand
// its address to Quorumgate_stop_flag, so it has to outlive them and be set back to 0 before a
// check is expected to run.
volatile sig_atomic_t stop_asked = 0;
void ask_stop(int) { stop_asked = 1; }

volatile sig_atomic_t signals_caught = 0;
void count_signal(int) { signals_caught = signals_caught + 1; }

// A signal that reaches the daemon while it waits for the fence check
// interrupts waitpid (handlers are installed without SA_RESTART); the wait
// goes on, the update succeeds and no zombie is left.
TEST_F(VDiskCreateTest, SignalDuringFenceCheck) {
  for (int sig : {SIGUSR1, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir dir;
    // The check takes 400 ms and the timer below fires at 100 ms, so the signal arrives while the
    // parent is waiting.
    FenceStandin slow(dir.path(), 0, 400);
    std::filesystem::remove_all(work());
    std::filesystem::create_directory(work());
    seed_cluster();
    seed_vdisk();

    stop_asked = 0;
    Quorumgate_stop_flag(&stop_asked);  // only SIGINT and SIGTERM set it
    struct sigaction sa = {}, old = {};
    sa.sa_handler = count_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART, as in the daemon
    ASSERT_EQ(sigaction(sig, &sa, &old), 0);
    signals_caught = 0;
    struct sigevent sev = {};
    sev.sigev_notify = SIGEV_SIGNAL;
    sev.sigev_signo = sig;
    timer_t timer;
    ASSERT_EQ(timer_create(CLOCK_MONOTONIC, &sev, &timer), 0);
    // The interval stays zero, so the timer fires once and signals_caught must be exactly 1.
    struct itimerspec fire = {};
    fire.it_value.tv_nsec = 100 * 1000000L;
    LogCapture log;

    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(timer_settime(timer, 0, &fire, nullptr), 0);
    VDisk higher = entry(VDiskDraft(u_).with_count(6).with_members({a_, b_}));
    EXPECT_EQ(VDiskCreate(ptr(hdr(a_)), &higher), 0) << log.dump();
    const auto elapsed = std::chrono::steady_clock::now() - start;

    timer_delete(timer);
    sigaction(sig, &old, nullptr);
    EXPECT_EQ(signals_caught, 1);
    // A wait that gave up on the interruption would return after about 100 ms; reaching 400 shows
    // that it was resumed until the program ended.
    EXPECT_GE(elapsed, std::chrono::milliseconds(400));
    EXPECT_EQ(slow.calls(), std::vector<std::string>{call_line(a_)});
    EXPECT_TRUE(
        log.has("info: Quorumgate(): Return " + slow.path() + " uuid=" + u_ + " member=" + t(a_)));
    EXPECT_TRUE(log.at(LOG_ERR).empty()) << log.dump();
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // no child left, not even a zombie
    EXPECT_EQ(errno, ECHILD);
    Quorumgate_stop_flag(nullptr);
  }
}

// Installs `handler` for `sig` without SA_RESTART, as in the daemon, while
// it lives.
class Handler {
 public:
  Handler(int sig, void (*handler)(int)) : sig_(sig) {
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    EXPECT_EQ(sigaction(sig, &sa, &old_), 0);
  }
  ~Handler() { sigaction(sig_, &old_, nullptr); }
  // A copy would put the old handler back when it goes, while the original is still meant to hold
  // the new one.
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

 private:
  int sig_;
  struct sigaction old_ = {};
};

// A file's content, or a directory's entries with their contents.
std::string tree_map_or_file(const std::string& path) {
  if (!std::filesystem::is_directory(path)) return read_file(path);
  std::string out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(path))
    out += e.path().string() + "\n";
  return out;
}

// No child of this process left, not even a zombie.
bool no_child_left() {
  // waitpid gives 0 while a child is still running and a pid if it finds a zombie, which it reaps
  // in doing so. So -1 with ECHILD is the one answer that means there are no children.
  errno = 0;
  return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// The daemon's descriptors, ignored SIGPIPE and blocked signals stay behind:
// the program starts with none of them, in a process group of its own.
TEST_F(VDiskCreateTest, FenceCheckStartsClean) {
  seed_cluster();
  seed_vdisk();
  // An open descriptor without close-on-exec, an ignored signal and the signal mask all pass
  // through execve, unlike caught signals, which it resets. The child has to clear these three
  // itself, and call_line() expects it to have done so.
  int inheritable = open("/dev/null", O_RDONLY);  // without close-on-exec
  ASSERT_GE(inheritable, 3);
  struct sigaction ign = {}, old_pipe = {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old_pipe);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  sigprocmask(SIG_BLOCK, &blocked, &old_mask);

  VDisk higher = entry(VDiskDraft(u_).with_count(6).with_members({a_, b_}));
  EXPECT_EQ(VDiskCreate(ptr(hdr(a_)), &higher), 0);

  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  close(inheritable);
  EXPECT_EQ(fence_.calls(), std::vector<std::string>{call_line(a_)});
}

// A check that outlives fence_check_timeout_ms is killed with its whole
// process group and reaped; the update fails and the count stays raised, so
// the same count does not run it again. Within the limit nothing changes.
TEST_F(VDiskCreateTest, FenceCheckTimeLimit) {
  // Orphans of the check come to this process, which can then see how they
  // ended.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // Put back right after the timed call and before the assertions that may leave the test early,
  // so that the short limit does not reach other tests.
  const int saved = cfg_fence_check_timeout_ms;
  cfg_fence_check_timeout_ms = 1500;
  seed_cluster();
  seed_vdisk();
  {
    TempDir dir;
    FenceStandin quick(dir.path());
    LogCapture log;
    VDisk higher = entry(VDiskDraft(u_).with_count(6).with_members({a_, b_}));
    EXPECT_EQ(VDiskCreate(ptr(hdr(a_)), &higher), 0) << log.dump();
    EXPECT_EQ(quick.calls().size(), 1u);
  }
  TempDir dir;
  // Would sleep for ten minutes, far beyond the limit of 1500 ms, and starts a child of its own
  // whose pid it records. That child shows whether the whole process group was killed or just the
  // program.
  FenceStandin hung(dir.path(), 0, 600000, true);
  LogCapture log;
  VDisk higher = entry(VDiskDraft(u_).with_count(7).with_members({a_, b_}));
  EXPECT_EQ(VDiskCreate(ptr(hdr(a_)), &higher), -1);
  cfg_fence_check_timeout_ms = saved;

  const std::string args = hung.path() + " uuid=" + u_ + " member=" + t(a_);
  // A check that was killed logs the timeout instead of its Return line.
  EXPECT_EQ(log.matching("Quorumgate"),
            (std::vector<std::string>{
                "info: Quorumgate(): Call " + args,
                "error: Quorumgate(): Fence check " + u_ + " timed out after 1500 ms"}));
  ASSERT_EQ(hung.calls().size(), 1u);
  const std::string call = hung.calls()[0];
  // Skips the 9 characters of " sleeper=" to reach the pid; stoi stops at the first character that
  // is not a digit.
  const pid_t sleeper = std::stoi(call.substr(call.find(" sleeper=") + 9));
  int status = 0;
  // The sleeper is a grandchild. waitpid can collect it because this process was made the
  // subreaper above and inherits it when its parent is killed; otherwise the call would fail with
  // ECHILD.
  ASSERT_EQ(waitpid(sleeper, &status, 0), sleeper) << "the check's own child was left running";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(no_child_left());
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_EQ(read_file(vdisk_dir(u_) + "/highest_gen_count"), "7\n");

  VDisk again = entry(VDiskDraft(u_).with_count(7).with_members({a_, b_}));
  EXPECT_EQ(VDiskCreate(ptr(hdr(b_)), &again), 0);
  EXPECT_EQ(hung.calls().size(), 1u);
}

// SIGTERM or SIGINT while a check that never ends runs (no time limit): the
// wait ends, the check is killed and reaped, and the update fails. Once the
// stop is asked, no further check starts.
TEST_F(VDiskCreateTest, StopSignalEndsTheFenceCheck) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir dir;
    FenceStandin hung(dir.path(), 0, 600000);
    std::filesystem::remove_all(work());
    std::filesystem::create_directory(work());
    seed_cluster();
    seed_vdisk();
    // Cleared for each signal, since the round before left it set and a check would then not be
    // started.
    stop_asked = 0;
    Quorumgate_stop_flag(&stop_asked);
    Handler handler(sig, ask_stop);
    LogCapture log;

    // Signals this thread once the check has started (recorded its call).
    const pthread_t self = pthread_self();
    std::thread stopper([&] {
      // Waits up to 10 seconds (1000 times 10 ms) for the recorded call. A signal sent earlier
      // could set the flag before the check starts, which is the other case, tested further down.
      // The signal goes to the test's own thread, as it is that one's wait that has to be
      // interrupted.
      for (int i = 0; i < 1000 && hung.calls().empty(); i++) usleep(10000);
      pthread_kill(self, sig);
    });
    VDisk higher = entry(VDiskDraft(u_).with_count(6).with_members({a_, b_}));
    EXPECT_EQ(VDiskCreate(ptr(hdr(a_)), &higher), -1);
    stopper.join();
    EXPECT_EQ(hung.calls().size(), 1u);
    EXPECT_TRUE(log.has("warn: Quorumgate(): Fence check " + u_ + " ended: the daemon is stopping"))
        << log.dump();
    EXPECT_TRUE(log.matching("Return").empty());
    EXPECT_TRUE(no_child_left());

    // 7 is above the 6 stored by the interrupted update, so this entry calls for a check again.
    // The flag is still set, so the update fails without starting one.
    VDisk next = entry(VDiskDraft(u_).with_count(7).with_members({a_, b_}));
    EXPECT_EQ(VDiskCreate(ptr(hdr(a_)), &next), -1);
    EXPECT_EQ(hung.calls().size(), 1u) << "no check starts once the daemon is stopping";
    EXPECT_TRUE(
        log.has("warn: Quorumgate(): Fence check " + u_ + " not run: the daemon is stopping"));
    // Detaches the flag, which still holds 1: left in place, it would keep later tests from
    // running a check.
    Quorumgate_stop_flag(nullptr);
  }
}

// Damage to a known vdisk's files: each update fails with the error of the
// file at fault, never hangs, and never writes through a link out of the
// store.
TEST_F(VDiskCreateTest, DamagedStoreFiles) {
  const std::string v = vdisk_dir(u_), ma = v + "/memberinfo/" + t(a_);
  const std::string outside = tmp_ / "outside";
  const std::string loop = "Too many levels of symbolic links";
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string error;  // expected among the error lines
  };
  // Removes whatever stands at the path, a directory with its content included, and lets make put
  // something else there under the same name.
  auto replace = [](const std::string& path, const std::function<void(const char*)>& make) {
    std::filesystem::remove_all(path);
    make(path.c_str());
  };
  auto dir = [](const char* p) { ASSERT_EQ(mkdir(p, 0777), 0); };
  auto link_out = [&](const char* p) { ASSERT_EQ(symlink(outside.c_str(), p), 0); };
  auto fifo = [](const char* p) { ASSERT_EQ(mkfifo(p, 0666), 0); };
  // The number that ends a "Failed to load" line tells two failures apart: -1 when the file could
  // not be read, 0 when it was read but holds no number. The text with a zero byte is given its
  // length of 5, or the string would end at that byte. A link in place of a file gives ELOOP
  // because it is not followed, while one in place of the record directory is reported as not
  // being a directory.
  const std::vector<Case> cases = {
      {"count file is a directory", [&] { replace(v + "/highest_gen_count", dir); },
       "error: VDiskUpdate(): Failed to load " + v + "/highest_gen_count: -1"},
      {"count file holds garbage", [&] { write_file(v + "/highest_gen_count", "garbage\n"); },
       "error: VDiskUpdate(): Failed to load " + v + "/highest_gen_count: 0"},
      {"count file holds bytes without a newline",
       [&] { write_file(v + "/highest_gen_count", std::string("\x01\xff\x00zz", 5)); },
       "error: AttrLoad(): Malformed file highest_gen_count"},
      {"count file is a FIFO", [&] { replace(v + "/highest_gen_count", fifo); },
       "error: AttrLoad(): lseek(highest_gen_count): Illegal seek"},
      {"count file is a link out of the store",
       [&] { replace(v + "/highest_gen_count", link_out); },
       "error: fd_openat(): openat(highest_gen_count): " + loop},
      {"sectors is a link out of the store", [&] { replace(v + "/sectors", link_out); },
       "error: fd_openat(): openat(sectors): " + loop},
      {"membership is a link out of the store", [&] { replace(v + "/membership", link_out); },
       "error: fd_openat(): openat(membership): " + loop},
      {"a member attribute is a directory", [&] { replace(ma + "/seqno", dir); },
       "error: fd_openat(): openat(seqno): Is a directory"},
      {"the member record is a link out of the store",
       [&] {
         std::filesystem::remove_all(outside);
         dir(outside.c_str());
         replace(ma, link_out);
       },
       "error: fd_openat(): openat(" + t(a_) + "): Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(work());
    std::filesystem::create_directory(work());
    std::filesystem::remove_all(outside);
    // Holds a well-formed number, so an update that followed the link would find nothing wrong
    // with the content and go on. The path may be a directory left by the last case, hence the
    // remove_all before it.
    write_file(outside, "3\n");
    seed_cluster();
    seed_vdisk();
    c.damage();
    // Read after the damage is done, because one case turns the outside file into a directory
    // first.
    const std::string outside_before = tree_map_or_file(outside);
    LogCapture log;
    VDisk equal = entry(VDiskDraft(u_).with_members({a_, b_}).with_frontends({"10.0.0.1"}));
    EXPECT_EQ(VDiskCreate(ptr(hdr(a_)), &equal), -1);
    const std::vector<std::string> errors = log.at(LOG_ERR);
    // Looked for among the error lines instead of compared with them all, as callers may add lines
    // of their own to the one from the file at fault.
    EXPECT_NE(std::find(errors.begin(), errors.end(), c.error), errors.end()) << log.dump();
    EXPECT_EQ(tree_map_or_file(outside), outside_before) << "written through a link";
    EXPECT_TRUE(held_locks().empty());
  }
}

TEST_F(VDiskCreateTest, Failures) {
  seed_cluster();
  seed_vdisk();
  const std::string v = vdisk_dir(u_);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> errors;
  };
  // The store is not rebuilt between these cases, so their order counts. The count file is still
  // "x" when memberinfo goes, and the one error expected then shows that the directory is opened
  // before the count is read. The last case puts a plain file in place of the whole vdisk, after
  // which the other two could not be arranged.
  const std::vector<Case> cases = {
      {"highest_gen_count not a number",
       [&] { write_file(v + "/highest_gen_count", "x\n"); },
       {"error: VDiskUpdate(): Failed to load " + v + "/highest_gen_count: 0"}},
      {"memberinfo missing",
       [&] { std::filesystem::remove_all(v + "/memberinfo"); },
       {"error: fd_openat(): openat(memberinfo): No such file or directory"}},
      {"vdisk path is a file",
       [&] {
         std::filesystem::remove_all(v);
         write_file(v, "");
       },
       {"error: fd_open(): open(" + v + "): Not a directory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // Count 6 against the stored 5 would call for the fence check; each failure has to come before
    // it, so no call is recorded.
    VDisk vd = entry(VDiskDraft(u_).with_count(6).with_members({a_}));
    LogCapture log;
    const size_t fds = open_fd_count();

    EXPECT_EQ(VDiskCreate(ptr(hdr(a_)), &vd), -1);

    EXPECT_EQ(log.at(LOG_ERR), c.errors);
    EXPECT_TRUE(fence_.calls().empty());
    EXPECT_EQ(open_fd_count(), fds);
  }
}

// A creation cut short before its count was written (the daemon killed
// between two writes) leaves a directory that every update would fail on: the
// next entry creates the vdisk again over it, removing nothing.
TEST_F(VDiskCreateTest, CreationCutShortIsCompletedByTheNextEntry) {
  seed_cluster();
  seed_vdisk();
  const std::string v = vdisk_dir(u_);
  // The missing count is what marks the vdisk as incomplete. With the count in place, a missing
  // memberinfo is an error, as Failures shows, and is not repaired.
  std::filesystem::remove(v + "/highest_gen_count");
  std::filesystem::remove(v + "/membership");
  std::filesystem::remove_all(v + "/memberinfo");
  // A file the creation knows nothing of: it must outlast the completion, which writes over what
  // is there and does not clear the directory first.
  write_file(v + "/left-by-someone", "x\n");
  VDisk vd = entry(VDiskDraft(u_).with_count(6).with_members({a_}));
  LogCapture log;

  EXPECT_EQ(VDiskCreate(ptr(hdr(a_)), &vd), 0);

  EXPECT_EQ(log.at(LOG_NOTICE),
            std::vector<std::string>{"notice: VDiskCreate(): Completing incomplete VDisk " + v});
  EXPECT_EQ(log.at(LOG_ERR), std::vector<std::string>());
  EXPECT_EQ(read_file(v + "/highest_gen_count"), "6\n");
  EXPECT_TRUE(path_exists(v + "/membership"));
  EXPECT_TRUE(path_exists(v + "/memberinfo/" + std::to_string(a_) + "/membership_gen_count"));
  EXPECT_EQ(read_file(v + "/left-by-someone"), "x\n");
  // A vdisk with its count is updated as before.
  VDisk next = entry(VDiskDraft(u_).with_count(7).with_members({a_}));
  log.clear();
  EXPECT_EQ(VDiskCreate(ptr(hdr(a_)), &next), 0);
  EXPECT_EQ(log.at(LOG_NOTICE), std::vector<std::string>());
  EXPECT_EQ(read_file(v + "/highest_gen_count"), "7\n");
}

TEST_F(VDiskCreateTest, UnsafeUuidTouchesNothing) {
  const auto before = tree_map(work());
  VDisk vd = entry(VDiskDraft(u_).with_members({a_}));
  // Put in after the entry was built, so the uuid is its one fault. As a directory name under
  // VDisk, ".." would lead to the work directory itself. The single log line and the unchanged
  // tree show that it is refused before the first directory is made.
  strcpy(vd.vdiskuuid, "..");
  LogCapture log;

  EXPECT_EQ(VDiskCreate(ptr(hdr(a_)), &vd), -1);

  EXPECT_EQ(tree_map(work()), before);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"error: VDiskCreate(): Unsafe uuid .."});
}

}  // namespace
