/*
 * Checks how VDiskLoad turns a directory of small text files into a VDisk. With a null node it
 * reads the vdisk-level files alone; with a node it goes on to that node's member record, the
 * membership list and the frontends. Tests write a complete default vdisk with write_vdisk, change
 * or remove single files, load into a fresh record from listed(), and compare the result, the
 * fields and the log. The fixture's node_ is the reading node, and some tests alter its version or
 * uuid before loading.
 */
#include <arpa/inet.h>
#include <syslog.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "object.hpp"
#include "open_fds.hpp"
#include "vdisk_fixture.hpp"

namespace {

// Differs from "", which writes an empty file. The loader treats the two differently: no
// transaction_id is accepted, an empty one is an error.
constexpr const char* kAbsent = "<absent>";

class VDiskLoadTest : public VDiskStoreTest {
 protected:
  // p_ is computed from u_, so u_ must stay declared before it. The node's uuid is its decimal id,
  // which is also the name of its directory under memberinfo.
  VDiskLoadTest() : n_(node_id(1)), u_(vdisk_uuid(1)), p_(vdisk_dir(u_)) {
    node_.nodeid = n_;
    snprintf(node_.nodeuuid, sizeof(node_.nodeuuid), "%u", n_);
    node_.hdr.major = 1;
    node_.hdr.minor = 8;
  }

  std::string mb() const { return p_ + "/memberinfo/" + std::to_string(n_); }

  // The vdisk U with the member record of node N, as the product's other
  // components write it; `changes` replace files (kAbsent removes one).
  void write_vdisk(const std::map<std::string, std::string>& changes = {}) {
    const std::string m = "memberinfo/" + std::to_string(n_);
    // sectors is 2^33 and seqno 2^32, so a load that went through 32 bits would lose them and show
    // up in the comparisons.
    std::map<std::string, std::string> files = {
        {"uuid", u_ + "\n"},
        {"name", "disk\n"},
        {"sector_size", "512\n"},
        {"sectors", "8589934592\n"},
        {"replicas", "2\n"},
        {"st_mems", "4\n"},
        {"st_size", "64\n"},
        {"snapshot", "0\n"},
        {"description", "plain\n"},
        {"membership", std::to_string(n_) + "\n17\n"},
        {m + "/numkeys", "3\n"},
        {m + "/seqno", "4294967296\n"},
        {m + "/status", "2\n"},
        {m + "/port", "3260\n"},
        {m + "/st_mem", "1\n"},
        {m + "/membership_gen_count", "1234\n"},
        {m + "/frontend", "10.0.0.1\n192.168.1.20\n"},
    };
    // Replaces a default or adds a file that has none, such as transaction_id, snaptime or parent.
    for (const auto& [name, content] : changes) files[name] = content;
    // Clearing the directory first keeps files of an earlier case from leaking into the next one.
    std::filesystem::remove_all(p_);
    // Creates the vdisk directory and the member directory in one go, before any file is written
    // into them.
    std::filesystem::create_directories(p_ + "/" + m);
    for (const auto& [name, content] : files)
      if (content != kAbsent) write_file(p_ + "/" + name, content);
  }

  // The record NodeLoad_VDisks leaves for U.
  VDisk listed() const {
    VDisk vd;
    snprintf(vd.vdiskuuid, sizeof(vd.vdiskuuid), "%s", u_.c_str());
    return vd;
  }

  // The entry the vdisk-level files above describe; member fields zero.
  VDiskEntry vdisk_level() const {
    // Texts are copied without a terminator into a zeroed entry, so the bytes behind them stay
    // zero, as same() needs.
    VDiskEntry vde = {};
    memcpy(vde.uuid, u_.data(), u_.size());
    memcpy(vde.name.name, "disk", 4);
    vde.sector_size = 512;
    vde.sectors = 8589934592ull;
    vde.replicas = 2;
    vde.st_mems = 4;
    vde.st_size = 64;
    memcpy(vde.description.descr, "plain", 5);
    return vde;
  }

  // Compares every byte, so leftovers behind a short text or an unexpectedly filled field count as
  // a difference too.
  static bool same(const VDiskEntry& a, const VDiskEntry& b) {
    return memcmp(&a, &b, sizeof(a)) == 0;
  }

  uint32_t n_;
  std::string u_, p_;
  Node node_;
};

TEST_F(VDiskLoadTest, WithoutNodeReadsOnlyTheVdiskLevel) {
  write_vdisk();
  // With the member data gone, any attempt to read it would fail the load; success shows that it
  // is not touched.
  std::filesystem::remove_all(p_ + "/memberinfo");
  std::filesystem::remove(p_ + "/membership");
  VDisk vd = listed();
  LogCapture log;

  ASSERT_EQ(VDiskLoad(nullptr, &vd), 0) << log.dump();

  EXPECT_TRUE(same(vd.vde, vdisk_level()));
  EXPECT_TRUE(vd.members.empty() && vd.frontends.empty());
  EXPECT_EQ(vd.members_count, 0);
  EXPECT_EQ(vd.frontends_count, 0);
  EXPECT_EQ(std::string(vd.parentuuid), "");
  // The full log pins the order in which files are read. The number in parentheses is the text's
  // length without the newline: 4 for "disk". The absent transaction_id leaves no line.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "info: VDiskLoad(): Load VDisk " + u_ + " by Node NONE",
                             "debug: VDiskLoad(): " + p_ + " [OPEN]",
                             "debug: VDiskLoad(): " + p_ + "/uuid=" + u_ + " (" +
                                 std::to_string(u_.size()) + ")",
                             "debug: VDiskLoad(): " + p_ + "/name=disk (4)",
                             "debug: VDiskLoad(): " + p_ + "/sector_size=512",
                             "debug: VDiskLoad(): " + p_ + "/sectors=8589934592",
                             "debug: VDiskLoad(): " + p_ + "/replicas=2",
                             "debug: VDiskLoad(): " + p_ + "/st_mems=4",
                             "debug: VDiskLoad(): " + p_ + "/st_size=64",
                             "debug: VDiskLoad(): " + p_ + "/snapshot=0",
                             "debug: VDiskLoad(): " + p_ + "/description=plain (5)",
                         }));
}

TEST_F(VDiskLoadTest, WithNodeReadsItsRecordMembersAndFrontends) {
  write_vdisk();
  VDisk vd = listed();
  LogCapture log;

  ASSERT_EQ(VDiskLoad(&node_, &vd), 0) << log.dump();

  VDiskEntry expected = vdisk_level();
  expected.numkeys = 3;
  expected.seqno = 4294967296ull;
  expected.status = 2;
  expected.port = 3260;
  expected.st_mem = 1;
  // The count 1234 is kept twice: its last two decimal digits as the characters "34", and the
  // whole number in network byte order.
  memcpy(expected.name.old_mshipgencnt, "34", 2);
  expected.name.mshipgencnt = htons(1234);
  // The entry carries the list sizes as well, so the vectors, the separate counters and these
  // fields have to agree.
  expected.members = 2;
  expected.frontends = 2;
  EXPECT_TRUE(same(vd.vde, expected));
  ASSERT_EQ(vd.members.size(), 2u);
  EXPECT_EQ(vd.members[0].mbe.node, n_);
  EXPECT_EQ(std::string(vd.members[1].uuid), "17");
  EXPECT_EQ(vd.members_count, 2);
  ASSERT_EQ(vd.frontends.size(), 2u);
  EXPECT_EQ(vd.frontends[0].fee.node, 0x0A000001u);
  EXPECT_EQ(std::string(vd.frontends[0].ipaddr), "10.0.0.1");
  EXPECT_EQ(vd.frontends[1].fee.node, 0xC0A80114u);
  EXPECT_EQ(std::string(vd.frontends[1].ipaddr), "192.168.1.20");
  EXPECT_EQ(vd.frontends_count, 2);
  const std::string n = std::to_string(n_);
  // Just the lines that come after the vdisk level, in reading order: the member record, then
  // membership, then frontends. The bracketed numbers count entries from 1.
  const std::vector<std::string> member_lines = {
      "debug: VDiskLoad(): " + p_ + "/memberinfo [OPEN]",
      "debug: VDiskLoad(): " + p_ + "/memberinfo/" + n + " [OPEN]",
      "debug: VDiskLoad(): " + mb() + "/numkeys=3",
      "debug: VDiskLoad(): " + mb() + "/seqno=4294967296",
      "debug: VDiskLoad(): " + mb() + "/status=2",
      "debug: VDiskLoad(): " + mb() + "/port=3260",
      "debug: VDiskLoad(): " + mb() + "/st_mem=1",
      "debug: VDiskLoad(): " + mb() + "/membership_gen_count=1234",
      "debug: MembershipLoad(): " + p_ + "/membership=" + n + " [1]",
      "debug: MembershipLoad(): " + p_ + "/membership=17 [2]",
      "debug: FrontendsLoad(): " + mb() + "/frontend=10.0.0.1 [1]",
      "debug: FrontendsLoad(): " + mb() + "/frontend=192.168.1.20 [2]",
  };
  // Stepping back from end() below is only valid if the log has at least this many lines, so a
  // shorter one must stop the test here.
  ASSERT_GE(log.lines().size(), member_lines.size());
  EXPECT_EQ(log.lines().front(), "info: VDiskLoad(): Load VDisk " + u_ + " by Node " + n);
  EXPECT_EQ(std::vector<std::string>(log.lines().end() - member_lines.size(), log.lines().end()),
            member_lines);
}

TEST_F(VDiskLoadTest, TransactionId) {
  struct Case {
    std::string content;
    int result;
    uint32_t transaction_id;
    std::vector<std::string> errors;
  };
  // The file is optional: absent gives 0 without an error. Once it exists it must hold a number,
  // so an empty one fails the load and leaves the field at 0.
  const std::vector<Case> cases = {
      {kAbsent, 0, 0, {}},
      {"5\n", 0, 5, {}},
      {"",
       -1,
       0,
       {"error: AttrLoad(): Empty file transaction_id",
        "error: VDiskLoad(): Failed to load " + p_ + "/transaction_id: -1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("transaction_id \"" + c.content + "\"");
    write_vdisk({{"transaction_id", c.content}});
    // The attribute belongs to the vdisk level, so the outcome has to be the same without and with
    // a node. The casts give the list a single element type.
    for (const Node* node : {static_cast<const Node*>(nullptr), static_cast<const Node*>(&node_)}) {
      VDisk vd = listed();
      LogCapture log;
      EXPECT_EQ(VDiskLoad(node, &vd), c.result);
      EXPECT_EQ(vd.vde.transaction_id, c.transaction_id);
      EXPECT_EQ(log.at(LOG_ERR), c.errors);
    }
  }
}

TEST_F(VDiskLoadTest, SnapshotTimeAndParent) {
  struct Case {
    std::string snaptime, parent;
    int result;
    SnapTime expected;  // parent filled below
    std::vector<std::string> lines;
  };
  const std::string parent = vdisk_uuid(2);
  // Numbers too large for their field wrap instead of failing: 2013 becomes 221 (2013 - 7 * 256),
  // day 70000 becomes 4464 (70000 - 65536) and hour 300 becomes 44. A time without seconds is
  // refused before any field is stored or the parent is read. An empty parent fails later, so the
  // time already parsed stays.
  const std::vector<Case> cases = {
      {"13-05-07_08.09.10\n",
       parent + "\n",
       0,
       {13, 5, 7, 8, 9, 10, {}},
       {"debug: VDiskLoad(): " + p_ + "/snaptime=13-05-07_08.09.10",
        "debug: VDiskLoad(): " + p_ + "/parent=" + parent}},
      {"2013-05-07_08.09.10\n",
       parent + "\n",
       0,
       {221, 5, 7, 8, 9, 10, {}},
       {"debug: VDiskLoad(): " + p_ + "/snaptime=221-05-07_08.09.10",
        "debug: VDiskLoad(): " + p_ + "/parent=" + parent}},
      {"13-05-70000_300.09.10\n",
       parent + "\n",
       0,
       {13, 5, 4464, 44, 9, 10, {}},
       {"debug: VDiskLoad(): " + p_ + "/snaptime=13-05-4464_44.09.10",
        "debug: VDiskLoad(): " + p_ + "/parent=" + parent}},
      {"13-05-07_08.09\n",
       parent + "\n",
       -1,
       {},
       {"error: VDiskLoad(): Malformed " + p_ + "/snaptime: 13-05-07_08.09"}},
      {"13-05-07_08.09.10\n",
       "",
       -1,
       {13, 5, 7, 8, 9, 10, {}},
       {"debug: VDiskLoad(): " + p_ + "/snaptime=13-05-07_08.09.10",
        "error: VDiskLoad(): Failed to load " + p_ + "/parent: 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("snaptime " + c.snaptime + " parent " + c.parent);
    // For a snapshot the time and parent are read in place of the description, so its absence must
    // not fail the load; for an ordinary vdisk it would.
    write_vdisk({{"snapshot", "1\n"},
                 {"description", kAbsent},
                 {"snaptime", c.snaptime},
                 {"parent", c.parent}});
    VDisk vd = listed();
    LogCapture log;

    EXPECT_EQ(VDiskLoad(nullptr, &vd), c.result);

    const SnapTime& got = vd.vde.description.snap;
    // Widened to int so that a mismatch prints as numbers, not as characters. The parent inside
    // SnapTime is left out of the comparison.
    std::vector<int> fields = {got.y, got.m, got.d, got.H, got.M, got.S};
    std::vector<int> want = {c.expected.y, c.expected.m, c.expected.d,
                             c.expected.H, c.expected.M, c.expected.S};
    EXPECT_EQ(fields, want);
    EXPECT_EQ(std::string(vd.parentuuid), c.result == 0 ? parent : "");
    // Only the last lines are compared. In the failing cases this also shows that nothing was read
    // after the error.
    std::vector<std::string> tail(log.lines().end() - static_cast<long>(c.lines.size()),
                                  log.lines().end());
    EXPECT_EQ(tail, c.lines);
  }
}

TEST_F(VDiskLoadTest, CountIsSentInTheFormOfTheNodesVersion) {
  struct Case {
    std::string stored;
    uint8_t major, minor;
    const char* old;
    uint16_t count;
  };
  // The digits are the stored number modulo 100, padded to two: 5 gives "05" and 70000 gives "00".
  // The count keeps the low 16 bits, so 70000 arrives as 4464.
  const std::vector<Case> cases = {
      {"1234", 1, 7, "34", 0},  {"1234", 1, 8, "34", 1234}, {"70000", 1, 8, "00", 4464},
      {"70000", 1, 7, "00", 0}, {"5", 2, 0, "05", 5},       {"7", 0, 9, "07", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored + " for v" + std::to_string(c.major) + "." + std::to_string(c.minor));
    write_vdisk({{"memberinfo/" + std::to_string(n_) + "/membership_gen_count", c.stored + "\n"}});
    node_.hdr.major = c.major;
    node_.hdr.minor = c.minor;
    VDisk vd = listed();
    LogCapture log;

    ASSERT_EQ(VDiskLoad(&node_, &vd), 0) << log.dump();

    // The two characters have no terminator of their own, so the length is given.
    EXPECT_EQ(std::string(vd.vde.name.old_mshipgencnt, 2), c.old);
    EXPECT_EQ(ntohs(vd.vde.name.mshipgencnt), c.count);
    // The log shows the number as stored, 70000 and not 4464, unlike the fields that are logged
    // after being cut.
    EXPECT_TRUE(log.has("debug: VDiskLoad(): " + mb() + "/membership_gen_count=" + c.stored));
  }
}

TEST_F(VDiskLoadTest, FrontendFile) {
  struct Case {
    std::string content;
    int result;
    std::vector<std::string> addresses;
    std::vector<std::string> errors;
  };
  const std::string n = std::to_string(n_);
  const std::vector<Case> cases = {
      {"", 0, {}, {}},
      {"10.0.0.1\n10.0.0.2\n", 0, {"10.0.0.1", "10.0.0.2"}, {}},
      {kAbsent, -1, {}, {"error: fd_openat(): openat(frontend): No such file or directory"}},
      {"10.0.0.1 \n", -1, {}, {"error: FrontendsLoad(): inet_pton(10.0.0.1 ): 0"}},
      {"10.0.0.1\n\n", -1, {}, {"error: FrontendsLoad(): inet_pton(): 0"}},
      {"10.0.0.1",
       -1,
       {},
       {"error: FrontendsLoad(): Malformed file " + p_ + "/memberinfo/" + n + "/frontend"}},
      {"010.0.0.1\n", -1, {}, {"error: FrontendsLoad(): inet_pton(010.0.0.1): 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("frontend \"" + c.content + "\"");
    write_vdisk({{"memberinfo/" + n + "/frontend", c.content}});
    VDisk vd = listed();
    LogCapture log;
    // Counted once the capture exists, so anything it holds open is in both counts.
    const size_t fds = open_fd_count();

    EXPECT_EQ(VDiskLoad(&node_, &vd), c.result);

    std::vector<std::string> addresses;
    for (const Frontend& fe : vd.frontends) addresses.push_back(fe.ipaddr);
    EXPECT_EQ(addresses, c.addresses);
    EXPECT_EQ(vd.frontends_count, static_cast<int32_t>(c.addresses.size()));
    EXPECT_EQ(vd.vde.frontends, c.addresses.size());
    EXPECT_EQ(log.at(LOG_ERR), c.errors);
    EXPECT_EQ(open_fd_count(), fds);
  }
}

TEST_F(VDiskLoadTest, NumbersAreCutToTheirFields) {
  const std::string m = "memberinfo/" + std::to_string(n_);
  // Numbers beyond a field's range are not errors; the high bits are dropped. 300 becomes 44 and
  // 257 becomes 1 (less 256), 68796 becomes 3260 (less 65536), and 511 leaves 255.
  write_vdisk({{"replicas", "65537\n"},
               {"st_mems", "300\n"},
               {"st_size", "65600\n"},
               {m + "/status", "257\n"},
               {m + "/port", "68796\n"},
               {m + "/st_mem", "511\n"}});
  VDisk vd = listed();
  LogCapture log;

  ASSERT_EQ(VDiskLoad(&node_, &vd), 0) << log.dump();

  EXPECT_EQ(vd.vde.replicas, 1);
  EXPECT_EQ(vd.vde.st_mems, 44);
  EXPECT_EQ(vd.vde.st_size, 64);
  EXPECT_EQ(vd.vde.status, 1);
  EXPECT_EQ(vd.vde.port, 3260);
  EXPECT_EQ(vd.vde.st_mem, 255);
  // Logged as cut.
  EXPECT_TRUE(log.has("debug: VDiskLoad(): " + p_ + "/replicas=1"));
  EXPECT_TRUE(log.has("debug: VDiskLoad(): " + mb() + "/port=3260"));

  // A snapshot flag of 65536 is 0 in its 16 bits: an ordinary vdisk.
  write_vdisk({{"snapshot", "65536\n"}});
  // The text in the description confirms that the load took the branch for an ordinary vdisk and
  // did not look for a time and parent.
  VDisk plain = listed();
  ASSERT_EQ(VDiskLoad(nullptr, &plain), 0);
  EXPECT_EQ(plain.vde.snapshot, 0);
  EXPECT_EQ(std::string(plain.vde.description.descr), "plain");
}

TEST_F(VDiskLoadTest, FailuresCloseEverythingAndNameTheFile) {
  const std::string n = std::to_string(n_);
  struct Case {
    std::map<std::string, std::string> changes;
    bool with_node;
    std::vector<std::string> errors;
  };
  // The number ending a "Failed to load" line is the result of the failed read: 0 where the text
  // holds no number, -1 for other errors. A name of 29 characters is refused, not shortened, and a
  // membership entry of 0 makes that file malformed. Cases with with_node set break files that a
  // load without a node would not open.
  const std::vector<Case> cases = {
      {{{"sectors", "x\n"}}, false, {"error: VDiskLoad(): Failed to load " + p_ + "/sectors: 0"}},
      {{{"name", std::string(29, 'n') + "\n"}},
       false,
       {"error: StringLoad(): String too long in name: " + std::string(29, 'n'),
        "error: VDiskLoad(): Failed to load " + p_ + "/name: -1"}},
      {{{"description", kAbsent}},
       false,
       {"error: fd_openat(): openat(description): No such file or directory",
        "error: VDiskLoad(): Failed to load " + p_ + "/description: -1"}},
      {{{"memberinfo/" + n + "/seqno", "\n"}},
       true,
       {"error: VDiskLoad(): Failed to load " + mb() + "/seqno: -1"}},
      {{{"membership", "0\n"}},
       true,
       {"error: MembershipLoad(): Malformed file " + p_ + "/membership"}},
  };
  for (const Case& c : cases) {
    // The last message is the loader's own and names the path, which makes it the clearest label
    // for the case.
    SCOPED_TRACE(c.errors.back());
    write_vdisk(c.changes);
    VDisk vd = listed();
    LogCapture log;
    // Failures in the member record come while directories are already open, so the count must
    // return to this value on the error path as well.
    const size_t fds = open_fd_count();

    EXPECT_EQ(VDiskLoad(c.with_node ? &node_ : nullptr, &vd), -1);

    EXPECT_EQ(log.at(LOG_ERR), c.errors);
    EXPECT_EQ(open_fd_count(), fds);
  }

  // A node without a member record cannot describe the vdisk.
  write_vdisk();
  // Only this node's directory goes. memberinfo and the membership file, which still lists the
  // node, remain, so the listing alone is not enough.
  std::filesystem::remove_all(mb());
  VDisk vd = listed();
  LogCapture log;
  EXPECT_EQ(VDiskLoad(&node_, &vd), -1);
  EXPECT_EQ(log.at(LOG_ERR), std::vector<std::string>{"error: fd_openat(): openat(" + n +
                                                      "): No such file or directory"});
}

TEST_F(VDiskLoadTest, UnsafeTextsAreRefused) {
  write_vdisk();
  // The node's uuid becomes a directory name under memberinfo, where ".." would lead back to the
  // vdisk's own directory. The vdisk is complete and its uuid valid, so the refusal can only come
  // from the node.
  strcpy(node_.nodeuuid, "..");
  VDisk vd = listed();
  LogCapture log;
  EXPECT_EQ(VDiskLoad(&node_, &vd), -1);

  // The same rule for the vdisk's uuid, this time without a node. The shared log then holds
  // exactly one error from each call.
  VDisk dots;
  strcpy(dots.vdiskuuid, "..");
  EXPECT_EQ(VDiskLoad(nullptr, &dots), -1);
  EXPECT_EQ(log.at(LOG_ERR), (std::vector<std::string>{"error: VDiskLoad(): Unsafe uuid ..",
                                                       "error: VDiskLoad(): Unsafe uuid .."}));
}

}  // namespace
