/*
 * Exercises the directory that represents one node: creating it from a received header, updating
 * it from later messages, loading it back, recording its datastore and listing its vdisk links.
 * NodeTest supplies the node's id, its directory, message headers and the log capture, and
 * NodeVDisksTest adds an existing node whose vdisks directory can be filled with links. Results
 * are checked through the files, the loaded structures and the exact log lines. The readdir
 * defined at the top feeds queued names into a listing, which lets the listing tests reproduce
 * changes that happen during the read.
 */
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "object.hpp"
#include "open_fds.hpp"
#include "store_fixture.hpp"
#include "temp_dir.hpp"
#include "wire_message.hpp"

// Lets a test add names to the end of a directory listing, as another
// process would that adds or removes links while the listing is read: the
// test build's own readdir stands in for the C library's.
namespace {
// Names still to be served, taken from the front. While it is empty, listings are unchanged.
std::deque<std::string> extra_names;
// readdir hands out a pointer, so the entry must outlive the call. The next extra name overwrites
// it.
struct dirent extra_entry;
}  // namespace

// Real entries pass through untouched. Once the real listing has ended, each call serves one
// queued name, and with the queue empty the end is reported. With {"A1"} queued, a directory
// holding A1 is read as A1, A1, end. It needs C linkage so that its name matches the library's
// function.
extern "C" struct dirent* readdir(DIR* dir) {
  using Fn = struct dirent* (*)(DIR*);
  // RTLD_NEXT finds the next readdir in the search order, which is the library's. A plain call by
  // name would come back to this function without end. The lookup is done once.
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "readdir"));
  struct dirent* e = real(dir);
  if (e != nullptr || extra_names.empty()) return e;
  // Zeroing leaves the entry's type as unknown, so the reader cannot learn from the entry whether
  // it is a link and has to examine the path.
  memset(&extra_entry, 0, sizeof(extra_entry));
  snprintf(extra_entry.d_name, sizeof(extra_entry.d_name), "%s", extra_names.front().c_str());
  extra_names.pop_front();
  return &extra_entry;
}

namespace {

using Lines = std::vector<std::string>;

// Base for the node tests. The node has an id and a path but no directory yet, so a test can also
// check what happens to an unknown node.
class NodeTest : public StoreTest {
 protected:
  NodeTest() {
    id_ = node_id(1);
    dir_ = node_dir(id_);
  }
  // A listing that stops early may leave names in the queue, which would then turn up in the next
  // test's listing.
  ~NodeTest() override { extra_names.clear(); }

  // A header as node id_ sends it.
  Hdr hdr(uint8_t type) {
    // The 1 and the 8 are the protocol version, which ends up as "v1.8" in the version file.
    Hdr h = make_hdr(id_, 1, 8);
    h.type = type;
    return h;
  }
  // A node directory as a received PING leaves it.
  void create(const Hdr& h, const char* ipaddr = "192.168.1.5") {
    // A failed assertion ends just this helper and the calling test runs on. The log is cleared
    // afterwards, so tests see the lines of their own calls alone.
    ASSERT_EQ(NodeCreate(&h, ipaddr), 0) << log_.dump();
    log_.clear();
  }
  // The resource figures of an AUX_PING: 1 to 6.
  void update_aux() {
    // The first value is the message's length field, which is not stored. The six figures differ
    // from one another, so two swapped files would be noticed.
    Hdr h = hdr(AUX_PING);
    AuxPingData aux = {28, 1, 2, 3, 4, 5, 6};
    ASSERT_EQ(NodeUpdate_AuxPing(&h, &aux), 0) << log_.dump();
  }
  // Gives the raw file content, so expected values carry the newline.
  std::string attr(const std::string& key) { return read_file(dir_ + "/" + key); }

  uint32_t id_;
  std::string dir_;
  LogCapture log_;
};

// A full round trip: header to files, files to header. The header uses edge values to show that
// none is cut or read with the wrong sign.
TEST_F(NodeTest, CreateWritesEveryFileAndLoadGivesTheHeaderBack) {
  Hdr h = hdr(PING);
  h.nodestatus = 1;
  h.size = 167772161;
  // Above 2147483647, so a signed 32-bit step on the way would turn it negative. The performance
  // of 200 and the hostid of 65535 do the same for one and two bytes.
  h.revision.freespace = 4000000000u;
  h.revision.utilization = 17;
  h.performance = 200;
  h.hostid = 65535;
  set_text(h.vendor, std::string(32, 'V'));  // full width, no terminator
  set_text(h.revision.rev, "rev-24");

  // The time of the call cannot be known exactly, so lastping must fall between two readings taken
  // around it.
  time_t before = time(nullptr);
  ASSERT_EQ(NodeCreate(&h, "192.168.1.5"), 0);
  time_t after = time(nullptr);

  EXPECT_EQ(attr("version"), "v1.8\n");
  EXPECT_EQ(attr("uuid"), std::to_string(id_) + "\n");
  EXPECT_EQ(attr("status"), "1\n");
  EXPECT_EQ(attr("nodestatus"), "1\n");
  EXPECT_EQ(attr("vendor"), std::string(32, 'V') + "\n");
  EXPECT_EQ(attr("model"), "PELL-1\n");
  EXPECT_EQ(attr("freespace"), "4000000000\n");
  EXPECT_EQ(attr("utilization"), "17\n");
  EXPECT_EQ(attr("revision"), "rev-24\n");
  EXPECT_EQ(attr("serial"), "SN" + std::to_string(id_) + "\n");
  EXPECT_EQ(attr("hbtl"), "0:0:0:0\n");
  EXPECT_EQ(attr("performance"), "200\n");
  EXPECT_EQ(attr("hostid"), "65535\n");
  EXPECT_EQ(attr("size"), "0\n");
  EXPECT_EQ(attr("backupchannel"), "10.0.0.1\n");
  EXPECT_EQ(attr("ipaddr"), "192.168.1.5\n");
  long lastping = std::stol(attr("lastping"));
  EXPECT_GE(lastping, before);
  EXPECT_LE(lastping, after);
  struct stat st;
  EXPECT_TRUE(stat((dir_ + "/vdisks").c_str(), &st) == 0 && S_ISDIR(st.st_mode));

  const std::string p = dir_;
  // Directories come first, from the parent down, since the files need them. The order of the
  // files matters too: a failed write stops the rest, so it decides which ones are still updated.
  Lines expected = {
      "info: NodeCreate(): Create Node " + std::to_string(id_),
      "debug: NodeCreate(): " + work() + "/Node [MKDIR]",
      "debug: NodeCreate(): " + p + " [MKDIR]",
      "debug: NodeCreate(): " + p + "/vdisks [MKDIR]",
      "debug: NodeCreate(): " + p + "/version=v1.8",
      "debug: NodeCreate(): " + p + "/uuid=" + std::to_string(id_),
      "debug: NodeCreate(): " + p + "/status=1",
      "debug: NodeCreate(): " + p + "/nodestatus=1",
      "debug: NodeCreate(): " + p + "/vendor=" + std::string(32, 'V'),
      "debug: NodeCreate(): " + p + "/model=PELL-1",
      "debug: NodeCreate(): " + p + "/freespace=4000000000",
      "debug: NodeCreate(): " + p + "/utilization=17",
      "debug: NodeCreate(): " + p + "/revision=rev-24",
      "debug: NodeCreate(): " + p + "/serial=SN" + std::to_string(id_),
      "debug: NodeCreate(): " + p + "/hbtl=0:0:0:0",
      "debug: NodeCreate(): " + p + "/performance=200",
      "debug: NodeCreate(): " + p + "/hostid=65535",
      "debug: NodeCreate(): " + p + "/size=0",
      "debug: NodeCreate(): " + p + "/backupchannel=10.0.0.1",
      "debug: NodeCreate(): " + p + "/ipaddr=192.168.1.5",
      "debug: NodeCreate(): " + p + "/lastping=" + std::to_string(lastping),
  };
  EXPECT_EQ(log_.lines(), expected);

  Node node;
  node.nodeid = id_;
  node.hdr.type = PING;  // the loader clears the whole header
  // NodeCreate does not write the six resource figures, and NodeLoad fails if one of them is
  // missing. They have to be stored before the load.
  update_aux();
  log_.clear();
  ASSERT_EQ(NodeLoad(&node), 0) << log_.dump();
  // The expected header is built afresh. The type stays 0 because it is not stored, and the size
  // has to come back out of backupchannel.
  Hdr want = hdr(PING);
  want.type = 0;
  want.nodestatus = 1;
  want.size = 167772161;
  want.revision.freespace = 4000000000u;
  want.revision.utilization = 17;
  want.performance = 200;
  want.hostid = 65535;
  set_text(want.vendor, std::string(32, 'V'));
  set_text(want.revision.rev, "rev-24");
  // Compares all bytes, so leftovers behind a short text or in an unused field would show up as
  // well.
  EXPECT_EQ(memcmp(&node.hdr, &want, sizeof(Hdr)), 0);
  AuxPingData aux_want = {0, 1, 2, 3, 4, 5, 6};  // the length is not stored
  EXPECT_EQ(memcmp(&node.aux, &aux_want, sizeof(AuxPingData)), 0);
  const std::string serial = "SN" + std::to_string(id_);
  // Text values are logged with their length, for instance 7 for "0:0:0:0", and numbers without.
  // The files uuid, status, ipaddr and lastping do not appear because the load does not read them.
  Lines load_lines = {
      "info: NodeLoad(): Load Node " + std::to_string(id_),
      "debug: NodeLoad(): " + p + "/version=v1.8",
      "debug: NodeLoad(): " + p + "/nodestatus=1",
      "debug: NodeLoad(): " + p + "/vendor=" + std::string(32, 'V') + " (32)",
      "debug: NodeLoad(): " + p + "/model=PELL-1 (6)",
      "debug: NodeLoad(): " + p + "/freespace=4000000000",
      "debug: NodeLoad(): " + p + "/utilization=17",
      "debug: NodeLoad(): " + p + "/revision=rev-24 (6)",
      "debug: NodeLoad(): " + p + "/serial=" + serial + " (" + std::to_string(serial.size()) + ")",
      "debug: NodeLoad(): " + p + "/hbtl=0:0:0:0 (7)",
      "debug: NodeLoad(): " + p + "/size=0",
      "debug: NodeLoad(): " + p + "/backupchannel=10.0.0.1 (8)",
      "debug: NodeLoad(): " + p + "/performance=200",
      "debug: NodeLoad(): " + p + "/hostid=65535",
      "debug: NodeLoad(): " + p + "/allocatedspace=1",
      "debug: NodeLoad(): " + p + "/curvdisks=2",
      "debug: NodeLoad(): " + p + "/curvdisksforctrl=3",
      "debug: NodeLoad(): " + p + "/maxvdisksforctrl=4",
      "debug: NodeLoad(): " + p + "/memtotal=5",
      "debug: NodeLoad(): " + p + "/memavail=6",
  };
  EXPECT_EQ(log_.lines(), load_lines);
}

// The counterpart to the address case: with nodestatus 0 the size is a plain number and the backup
// channel is written as 0.0.0.0. On load, nodestatus decides again which of the two files fills
// the field.
TEST_F(NodeTest, PlainNodeKeepsItsSizeAndAZeroBackupChannel) {
  Hdr h = hdr(DS_PING);
  h.nodestatus = 0;
  h.size = 5;
  create(h);
  EXPECT_EQ(attr("size"), "5\n");
  EXPECT_EQ(attr("backupchannel"), "0.0.0.0\n");
  update_aux();
  Node node;
  node.nodeid = id_;
  ASSERT_EQ(NodeLoad(&node), 0) << log_.dump();
  EXPECT_EQ(node.hdr.size, 5u);
  EXPECT_EQ(node.hdr.nodestatus, 0);
}

// The message type makes no difference, and a known node is written again in full, including its
// "Create Node" line.
TEST_F(NodeTest, EveryMessageRewritesEveryFile) {
  create(hdr(PING), "10.1.1.1");
  // Longer than the real model text. If the file were not cut on rewriting, the end of this text
  // would remain behind "PELL-1".
  write_file(dir_ + "/model", "a much longer model text than before\n");
  Hdr h = hdr(VDISK_DELETED);
  h.revision.freespace = 9;
  ASSERT_EQ(NodeCreate(&h, "10.2.2.2"), 0);
  EXPECT_EQ(attr("ipaddr"), "10.2.2.2\n");
  EXPECT_EQ(attr("freespace"), "9\n");
  EXPECT_EQ(attr("model"), "PELL-1\n");
  ASSERT_EQ(NodeCreate(&h, "10.2.2.2"), 0);
  // Two lines for the two direct calls. The one from create() was cleared with the log.
  EXPECT_EQ(log_.matching("info: NodeCreate(): Create Node " + std::to_string(id_)).size(), 2u);
}

// The attributes are written in a fixed order, with freespace before serial and ipaddr after it,
// so these two show on which side of the failure a file lies.
TEST_F(NodeTest, FailedWriteStopsTheBatchButStillSyncsAndCloses) {
  create(hdr(PING), "10.1.1.1");
  // An attribute that cannot be opened for writing: a directory of its name.
  ASSERT_EQ(unlink((dir_ + "/serial").c_str()), 0);
  // Opening a directory for writing fails even for the superuser, whom file permissions would not
  // stop.
  ASSERT_EQ(mkdir((dir_ + "/serial").c_str(), 0777), 0);
  Hdr h = hdr(PING);
  h.revision.freespace = 77;
  // An unchanged number of descriptors shows that the failing call closed the node directory too.
  size_t fds = open_fd_count();
  EXPECT_EQ(NodeCreate(&h, "10.9.9.9"), -1);
  EXPECT_EQ(open_fd_count(), fds);
  EXPECT_EQ(attr("freespace"), "77\n") << "earlier writes stay";
  EXPECT_EQ(attr("ipaddr"), "10.1.1.1\n") << "later files keep their content";
  EXPECT_EQ(log_.at(LOG_ERR), Lines{"error: fd_openat(): openat(serial): Is a directory"});
}

// Damages one file per row in an otherwise complete node. The load must fail, report that file and
// close what it opened.
TEST_F(NodeTest, LoadFailures) {
  struct Case {
    const char* name;
    const char* key;
    std::string content;  // "<none>" removes the file
    uint8_t nodestatus;
    Lines errors;
  };
  const std::string p = dir_;
  // The number ending a "Failed to load" line tells the failures apart: 0 when the text is not a
  // number, -1 when there is nothing to read or the text is too long. A version that fits but
  // lacks the "v" is reported as malformed. The last row needs nodestatus 1, as backupchannel is
  // parsed as an address in that case.
  const Case cases[] = {
      {"version of 8 characters",
       "version",
       "v100.200\n",
       0,
       {"error: StringLoad(): String too long in version: v100.200",
        "error: NodeLoad(): Failed to load " + p + "/version: -1"}},
      {"version without v",
       "version",
       "1.8\n",
       0,
       {"error: NodeLoad(): Malformed " + p + "/version: 1.8"}},
      {"numeric junk",
       "nodestatus",
       "x\n",
       0,
       {"error: NodeLoad(): Failed to load " + p + "/nodestatus: 0"}},
      {"lone newline",
       "freespace",
       "\n",
       0,
       {"error: NodeLoad(): Failed to load " + p + "/freespace: -1"}},
      {"missing text",
       "hbtl",
       "<none>",
       0,
       {"error: fd_openat(): openat(hbtl): No such file or directory",
        "error: NodeLoad(): Failed to load " + p + "/hbtl: -1"}},
      {"missing resource figure",
       "memavail",
       "<none>",
       0,
       {"error: fd_openat(): openat(memavail): No such file or directory",
        "error: NodeLoad(): Failed to load " + p + "/memavail: -1"}},
      {"backup channel not an address",
       "backupchannel",
       "bogus\n",
       1,
       {"error: NodeLoad(): inet_pton(bogus): 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hdr h = hdr(PING);
    h.nodestatus = c.nodestatus;
    // Writing everything again repairs the damage of the previous row, including a removed file.
    // The damage must come after both calls, or they would undo it.
    create(h);
    update_aux();
    if (c.content == "<none>")
      unlink((dir_ + "/" + c.key).c_str());
    else
      write_file(dir_ + "/" + c.key, c.content);
    log_.clear();
    Node node;
    node.nodeid = id_;
    size_t fds = open_fd_count();
    EXPECT_EQ(NodeLoad(&node), -1);
    EXPECT_EQ(open_fd_count(), fds);
    EXPECT_EQ(log_.at(LOG_ERR), c.errors);
  }
}

// Stored numbers that are too large for their field are accepted and lose their upper bits: 65537
// - 65536 = 1, 300 - 256 = 44 and 258 - 256 = 2. The log shows the value after the cut, not the
// file's text.
TEST_F(NodeTest, LoadCutsValuesToTheirFields) {
  create(hdr(PING));
  update_aux();
  write_file(dir_ + "/hostid", "65537\n");
  write_file(dir_ + "/performance", "300\n");
  write_file(dir_ + "/nodestatus", "258\n");
  log_.clear();
  Node node;
  node.nodeid = id_;
  ASSERT_EQ(NodeLoad(&node), 0) << log_.dump();
  EXPECT_EQ(node.hdr.hostid, 1);
  EXPECT_EQ(node.hdr.performance, 44);
  EXPECT_EQ(node.hdr.nodestatus, 2);
  EXPECT_TRUE(log_.has("debug: NodeLoad(): " + dir_ + "/hostid=1")) << log_.dump();
  EXPECT_TRUE(log_.has("debug: NodeLoad(): " + dir_ + "/performance=44"));
}

// Opening the directory comes before anything is changed, so a caller's node survives a failed
// load.
TEST_F(NodeTest, LoadOfAnUnknownNodeFailsWithTheOpenError) {
  Node node;
  node.nodeid = id_;
  node.hdr.uid = 99;
  EXPECT_EQ(NodeLoad(&node), -1);
  EXPECT_EQ(node.hdr.uid, 99u) << "the header is cleared only once the directory is open";
  EXPECT_EQ(log_.lines(),
            (Lines{"info: NodeLoad(): Load Node " + std::to_string(id_),
                   "error: fd_open(): open(" + dir_ + "): No such file or directory"}));
}

// For an unknown node both updates return -1 after their info line, with no error logged. Creating
// the directory is left to NodeCreate, since these messages do not bring a full description.
TEST_F(NodeTest, HeartbeatAndAuxPingNeverCreateANode) {
  Hdr h = hdr(HEARTBEAT);
  time_t before = time(nullptr);
  EXPECT_EQ(NodeUpdate_HEARTBEAT(&h), -1);
  // Must stop the test on failure, because the next lines index the first entry and cut it at the
  // prefix's length.
  ASSERT_EQ(log_.lines().size(), 1u);
  std::string prefix =
      "info: NodeUpdate_HEARTBEAT(): Update Node " + std::to_string(id_) + " set lastping=";
  ASSERT_EQ(log_.lines()[0].substr(0, prefix.size()), prefix);
  EXPECT_GE(std::stol(log_.lines()[0].substr(prefix.size())), before);

  log_.clear();
  Hdr a = hdr(AUX_PING);
  AuxPingData aux = {28, 1, 2, 3, 4, 5, 6};
  EXPECT_EQ(NodeUpdate_AuxPing(&a, &aux), -1);
  EXPECT_EQ(log_.lines(), Lines{"info: NodeUpdate_AuxPing(): Update Node " + std::to_string(id_)});
  EXPECT_FALSE(path_exists(work() + "/Node"));
}

TEST_F(NodeTest, HeartbeatAndAuxPingUpdateAKnownNode) {
  create(hdr(PING));
  // An old time makes the update visible. Otherwise the value from create() could be the same
  // second and pass unnoticed.
  write_file(dir_ + "/lastping", "1\n");
  Hdr h = hdr(HEARTBEAT);
  ASSERT_EQ(NodeUpdate_HEARTBEAT(&h), 0);
  // A few seconds of slack allow for the clock moving on between the write and the check.
  EXPECT_GE(std::stol(attr("lastping")), time(nullptr) - 5);

  Hdr a = hdr(AUX_PING);
  AuxPingData aux = {28, 11, 12, 13, 14, 15, 16};
  log_.clear();
  ASSERT_EQ(NodeUpdate_AuxPing(&a, &aux), 0);
  EXPECT_EQ(attr("allocatedspace"), "11\n");
  EXPECT_EQ(attr("memavail"), "16\n");
  EXPECT_EQ(log_.lines(), (Lines{"info: NodeUpdate_AuxPing(): Update Node " + std::to_string(id_),
                                 "debug: NodeUpdate_AuxPing(): " + dir_ + "/allocatedspace=11",
                                 "debug: NodeUpdate_AuxPing(): " + dir_ + "/curvdisks=12",
                                 "debug: NodeUpdate_AuxPing(): " + dir_ + "/curvdisksforctrl=13",
                                 "debug: NodeUpdate_AuxPing(): " + dir_ + "/maxvdisksforctrl=14",
                                 "debug: NodeUpdate_AuxPing(): " + dir_ + "/memtotal=15",
                                 "debug: NodeUpdate_AuxPing(): " + dir_ + "/memavail=16"}));
}

// Follows one datastoremember file through its life: missing, written, loaded, empty, at the
// length limit and removed.
TEST_F(NodeTest, DatastoreMembershipIsWrittenLoadedAndRemoved) {
  create(hdr(DS_PING));
  const std::string text = node_text(1);
  char dsuuid[16];

  // The fill shows whether the buffer was written at all. A node without the file gives -1, with
  // no log line and no change to the buffer.
  memset(dsuuid, 'Z', sizeof(dsuuid));
  EXPECT_EQ(NodeLoad_DSMember(text.c_str(), dsuuid, sizeof(dsuuid)), -1);
  EXPECT_EQ(std::string(dsuuid, 16), std::string(16, 'Z')) << "no file: untouched";
  EXPECT_TRUE(log_.lines().empty()) << log_.dump();

  // A 14-character uuid fills the entry's field without a terminator.
  const std::string uuid14 = (ds_uuid(1) + "zzzzzzzzzzzzzz").substr(0, 14);
  DatastoreEntry dse = make_dse(uuid14);
  Hdr h = hdr(DS_PING);
  ASSERT_EQ(NodeUpdate_RefDatastore(&h, &dse), 0);
  EXPECT_EQ(attr("datastoremember"), uuid14 + "\n");
  log_.clear();
  EXPECT_EQ(NodeLoad_DSMember(text.c_str(), dsuuid, sizeof(dsuuid)), 0);
  EXPECT_EQ(std::string(dsuuid), uuid14);
  EXPECT_EQ(log_.lines(),
            (Lines{"debug: NodeLoad_DSMember(): " + dir_ + "/datastoremember=" + uuid14,
                   "info: NodeLoad_DSMember(): Load Node " + text + " datastoremember=" + uuid14}));

  // An empty file is a success, unlike a missing one. All 16 bytes are compared, so the whole
  // buffer must be cleared and not just its first character.
  write_file(dir_ + "/datastoremember", "");
  memset(dsuuid, 'Z', sizeof(dsuuid));
  EXPECT_EQ(NodeLoad_DSMember(text.c_str(), dsuuid, sizeof(dsuuid)), 0);
  EXPECT_EQ(std::string(dsuuid, 16), std::string(16, '\0')) << "empty file: empty uuid";

  // Fifteen characters and the terminator just fill the 16 bytes. One more does not fit and is
  // refused rather than cut.
  write_file(dir_ + "/datastoremember", std::string(15, 'u') + "\n");
  EXPECT_EQ(NodeLoad_DSMember(text.c_str(), dsuuid, sizeof(dsuuid)), 0);
  EXPECT_EQ(std::string(dsuuid), std::string(15, 'u'));
  write_file(dir_ + "/datastoremember", std::string(16, 'u') + "\n");
  log_.clear();
  EXPECT_EQ(NodeLoad_DSMember(text.c_str(), dsuuid, sizeof(dsuuid)), -1);
  EXPECT_EQ(
      log_.lines(),
      (Lines{"error: StringLoad(): String too long in datastoremember: " + std::string(16, 'u'),
             "error: NodeLoad_DSMember(): Failed to load " + dir_ + "/datastoremember: -1"}));

  log_.clear();
  // Removing the file twice returns 0 both times. The [UNLINK] line is logged for the second call
  // too, so here it does not prove that a file was there.
  ASSERT_EQ(NodeUpdate_UnrefDatastore(&h), 0);
  EXPECT_FALSE(path_exists(dir_ + "/datastoremember"));
  EXPECT_EQ(NodeUpdate_UnrefDatastore(&h), 0) << "already gone";
  EXPECT_EQ(
      log_.lines(),
      (Lines{"info: NodeUpdate_UnrefDatastore(): Update Node " + text + " remove datastoremember",
             "debug: NodeUpdate_UnrefDatastore(): " + dir_ + "/datastoremember [UNLINK]",
             "info: NodeUpdate_UnrefDatastore(): Update Node " + text + " remove datastoremember",
             "debug: NodeUpdate_UnrefDatastore(): " + dir_ + "/datastoremember [UNLINK]"}));
}

// A missing node directory is logged as an error, whereas a known node that merely lacks the file
// fails without a line.
TEST_F(NodeTest, MembershipOfAnUnknownNodeFailsWithTheOpenError) {
  Hdr h = hdr(DS_PING);
  DatastoreEntry dse = make_dse(ds_uuid(1));
  EXPECT_EQ(NodeUpdate_RefDatastore(&h, &dse), -1);
  char dsuuid[16] = {};
  EXPECT_EQ(NodeLoad_DSMember(node_text(1).c_str(), dsuuid, sizeof(dsuuid)), -1);
  EXPECT_EQ(log_.at(LOG_ERR),
            (Lines{"error: fd_open(): open(" + dir_ + "): No such file or directory",
                   "error: fd_open(): open(" + dir_ + "): No such file or directory"}));
  EXPECT_FALSE(path_exists(work() + "/Node"));
}

// The bad text arrives once inside a message entry and twice as an argument. The node exists, so
// the refusals come from the text and not from a failed open.
TEST_F(NodeTest, UnsafeTextsAreRefusedAndTouchNothing) {
  create(hdr(DS_PING));
  std::string before = tree_listing(work());
  Hdr h = hdr(DS_PING);
  DatastoreEntry dse = make_dse("../evil");
  char dsuuid[16] = {};
  EXPECT_EQ(NodeUpdate_RefDatastore(&h, &dse), -1);
  EXPECT_EQ(NodeLoad_DSMember("..", dsuuid, sizeof(dsuuid)), -1);
  EXPECT_EQ(NodeLoad_DSMember("", dsuuid, sizeof(dsuuid)), -1);
  EXPECT_EQ(log_.at(LOG_ERR), (Lines{"error: NodeUpdate_RefDatastore(): Unsafe uuid ../evil",
                                     "error: NodeLoad_DSMember(): Unsafe uuid ..",
                                     "error: NodeLoad_DSMember(): Unsafe uuid "}));
  EXPECT_EQ(tree_listing(work()), before);
}

// Starts from an existing node with an empty vdisks directory. The base constructor has run by
// then, so dir_ is already set.
class NodeVDisksTest : public NodeTest {
 protected:
  NodeVDisksTest() {
    Hdr h = hdr(PING);
    // The fatal ASSERT form returns from the function and cannot be used in a constructor, hence
    // EXPECT.
    EXPECT_EQ(NodeCreate(&h, "10.0.0.9"), 0);
    vdisks_ = dir_ + "/vdisks";
    log_.clear();
  }
  // The vdisk itself is not created. The link's name carries the uuid, and a target that does not
  // exist is good enough for the listing.
  void link(const std::string& name) {
    ASSERT_EQ(symlink(("../../../VDisk/" + name).c_str(), (vdisks_ + "/" + name).c_str()), 0);
  }
  // Returns the keys in the tree's order and checks on the way that each key equals the uuid
  // inside its vdisk.
  static std::vector<std::string> keys(const VDiskTree& tree) {
    std::vector<std::string> out;
    for (const auto& [key, vdisk] : tree) {
      EXPECT_EQ(key, vdisk.vdiskuuid);
      out.push_back(key);
    }
    return out;
  }
  std::string vdisks_;
};

// Files and directories are passed over without a word. A link name of 15 characters is reported
// and skipped, since 14 is the longest uuid, and the load still returns 0.
TEST_F(NodeVDisksTest, LinksBecomeVDisksInUuidOrder) {
  link("B2");
  link("A10");
  write_file(vdisks_ + "/regular", "not a link\n");
  ASSERT_EQ(mkdir((vdisks_ + "/subdir").c_str(), 0777), 0);
  link("fifteen-chars-x");
  link("fourteen-chars");
  VDiskTree tree;
  ASSERT_EQ(NodeLoad_VDisks(id_, &tree), 0) << log_.dump();
  EXPECT_EQ(keys(tree), (std::vector<std::string>{"A10", "B2", "fourteen-chars"}));
  EXPECT_EQ(log_.at(LOG_ERR),
            Lines{"error: NodeLoad_VDisks(): Malformed symlink " + vdisks_ + "/fifteen-chars-x"});
  // One line for each of the three accepted links, so the skipped entries are not reported as
  // attached.
  EXPECT_EQ(log_.at(LOG_INFO).size(), 3u);
  EXPECT_TRUE(
      log_.has("info: NodeLoad_VDisks(): Load Node " + std::to_string(id_) + " attach VDisk A10"));
  for (const auto& [key, vdisk] : tree) {
    VDisk empty;
    EXPECT_EQ(memcmp(&vdisk.vde, &empty.vde, sizeof(VDiskEntry)), 0) << "only the uuid is set";
  }
}

// A listing may show a name twice while links are changing. The repeat is logged as an error, but
// the first one is kept and the result is still 0.
TEST_F(NodeVDisksTest, ANameSeenTwiceIsOneVDisk) {
  link("A1");
  extra_names = {"A1"};
  VDiskTree tree;
  ASSERT_EQ(NodeLoad_VDisks(id_, &tree), 0);
  EXPECT_EQ(keys(tree), std::vector<std::string>{"A1"});
  EXPECT_EQ(log_.at(LOG_ERR),
            Lines{"error: NodeLoad_VDisks(): Duplicate VDisk Link " + vdisks_ + "/A1"});
}

// The queued name has no file behind it, as if the link had been removed after it was listed. This
// is normal and leaves no error.
TEST_F(NodeVDisksTest, ALinkRemovedWhileListingIsSkipped) {
  link("A1");
  extra_names = {"gone"};
  VDiskTree tree;
  ASSERT_EQ(NodeLoad_VDisks(id_, &tree), 0);
  EXPECT_EQ(keys(tree), std::vector<std::string>{"A1"});
  EXPECT_TRUE(log_.at(LOG_ERR).empty()) << log_.dump();
}

// The queued name comes after all real entries, so A1 and B1 have been read by the time the
// failure occurs. They must still not reach the caller, who could take a partial list for the
// whole.
TEST_F(NodeVDisksTest, AnEntryThatCannotBeExaminedFailsTheWholeList) {
  link("A1");
  link("B1");
  write_file(vdisks_ + "/regular", "x");
  extra_names = {"regular/x"};  // examining it fails with ENOTDIR
  VDiskTree tree;
  EXPECT_EQ(NodeLoad_VDisks(id_, &tree), -1);
  EXPECT_TRUE(tree.empty()) << "a partial list is never returned";
  EXPECT_EQ(log_.at(LOG_ERR),
            Lines{"error: NodeLoad_VDisks(): lstat(" + vdisks_ + "/regular/x): Not a directory"});
}

TEST_F(NodeVDisksTest, AnEntryWhosePathDoesNotFitFailsTheWholeList) {
  link("A1");
  // The directory, the slash and the name add up to 256: with a directory of 30 characters the
  // name has 225, and 30 + 1 + 225 = 256.
  std::string name(255 - vdisks_.size(), 'n');  // the full path is 256 characters
  // A single name may have at most 255 characters, so a longer one could not be created as a link
  // in the first place.
  ASSERT_LE(name.size(), 255u);
  ASSERT_EQ(symlink("x", (vdisks_ + "/" + name).c_str()), 0);
  VDiskTree tree;
  EXPECT_EQ(NodeLoad_VDisks(id_, &tree), -1);
  EXPECT_TRUE(tree.empty());
  EXPECT_EQ(log_.at(LOG_ERR),
            Lines{"error: NodeLoad_VDisks(): Path " + vdisks_ + "/" + name + " too long!!!"});
}

// A node without its vdisks directory is an error, not a node with no vdisks. An empty result with
// 0 would hide the difference.
TEST_F(NodeVDisksTest, MissingListingFails) {
  ASSERT_EQ(rmdir(vdisks_.c_str()), 0);
  VDiskTree tree;
  EXPECT_EQ(NodeLoad_VDisks(id_, &tree), -1);
  EXPECT_EQ(log_.lines(),
            Lines{"error: NodeLoad_VDisks(): opendir(" + vdisks_ + "): No such file or directory"});
}

}  // namespace
