// The receive path of the real daemon: crafted datagrams from a listed peer
// mirrored into the store, checked file by file and line by line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "daemon.hpp"
#include "daemon_log.hpp"
#include "other_user.hpp"
#include "store_tree.hpp"
#include "temp_dir.hpp"
#include "udp_peer.hpp"
#include "wire_message.hpp"

namespace {

constexpr const char* kListed = "127.0.0.1";
// Never in the unicast hosts list of these daemons.
constexpr const char* kUnlisted = "127.0.0.2";

// The lines that start with `start` (a level and operation, say).
std::vector<std::string> starting(const std::vector<std::string>& lines, const std::string& start) {
  std::vector<std::string> out;
  for (const std::string& l : lines)
    if (l.rfind(start, 0) == 0) out.push_back(l);
  return out;
}

// The lines that contain `text`.
std::vector<std::string> containing(const std::vector<std::string>& lines,
                                    const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& l : lines)
    if (l.find(text) != std::string::npos) out.push_back(l);
  return out;
}

// The lines of `text` that `keep` (which may change them) keeps.
template <typename Keep>
std::string edit_lines(const std::string& text, Keep keep) {
  std::string out;
  size_t at = 0;
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string line = text.substr(at, nl - at);
    if (keep(line)) out += line + "\n";
  }
  return out;
}

// One daemon in unicast mode on lo that lists only 127.0.0.1 as peer and has
// no local node, so that everything in its store comes from the datagrams a
// test feeds it. Ids and uuids derive from the test's pid; their lock files
// are removed at the end.
class ReceivePath : public ::testing::Test {
 protected:
  static Daemon::Options options(const std::string& extra) {
    Daemon::Options o;
    o.unicast_hosts = {kListed};
    o.extra_config =
        "fence_check = /bin/true\nping_interval = 3600\nheartbeat_interval = 3600\n" + extra;
    return o;
  }

  explicit ReceivePath(const std::string& extra_config = "stats_interval = 3600\n")
      : daemon_(options(extra_config)) {}

  ~ReceivePath() override {
    for (const std::string& f : lock_files_) unlink(f.c_str());
  }

  void SetUp() override { ASSERT_TRUE(daemon_.start()) << daemon_.log(); }
  // A clean exit also shows, in a sanitizer build, that nothing leaked.
  void TearDown() override {
    if (!HasFatalFailure()) {
      EXPECT_EQ(daemon_.stop(), 0) << daemon_.log();
    }
  }

  uint32_t node(int k) {
    uint32_t id = static_cast<uint32_t>(getpid()) * 100u + static_cast<uint32_t>(k);
    lock_files_.push_back("/tmp/NODE-" + std::to_string(id));
    names_["{N" + std::to_string(k) + "}"] = std::to_string(id);
    return id;
  }
  std::string ds(int k) { return name("ds", "/tmp/DS-", "D", k); }
  std::string vdisk(int k) { return name("vd", "/tmp/VDISK-", "V", k); }

  void remove_at_end(const std::string& lock_file) { lock_files_.push_back(lock_file); }

  // `text` with every {N1}, {V1}, {D1}, ... replaced by the id or uuid.
  std::string fill(std::string text) const {
    for (const auto& [key, value] : names_)
      for (size_t at; (at = text.find(key)) != std::string::npos;)
        text.replace(at, key.size(), value);
    return text;
  }

  // Sends `msg` from `from` and waits until the daemon has handled it; the
  // log lines it wrote meanwhile. A datagram from an unlisted host follows
  // it: the daemon takes one datagram per pass in arrival order and drops
  // that one with a warning naming the marker's port (at debug level once the
  // period's ten warnings are spent), so the n-th such line shows that
  // everything sent before it is done.
  std::vector<std::string> deliver(const WireMessage& msg, UdpPeer& from) {
    size_t start = daemon_.log().size();
    EXPECT_TRUE(from.send(msg.bytes(), kListed, daemon_.port()));
    EXPECT_TRUE(marker_.send({0}, kListed, daemon_.port()));
    const std::string done = "controller_thread_loop(): Dropped datagram from unlisted host " +
                             std::string(kUnlisted) + ":" + std::to_string(marker_.port()) + "\n";
    EXPECT_TRUE(wait_for_count(done, ++markers_, 10000)) << daemon_.log();
    std::string text = daemon_.log().substr(start);
    return log_lines(text.substr(0, text.find(done)));
  }
  std::vector<std::string> deliver(const WireMessage& msg) { return deliver(msg, peer_); }

  // Waits until the log holds `text` `n` times.
  bool wait_for_count(const std::string& text, size_t n, int timeout_ms) {
    for (int waited = 0; daemon_.count(text) < n; waited += 10) {
      if (waited >= timeout_ms) return false;
      usleep(10000);
    }
    return true;
  }

  // The store below `sub`, one entry a line, with the clock in every
  // lastping masked.
  std::string store(const std::string& sub = "") const {
    return edit_lines(store_tree(daemon_.work() + sub), [](std::string& l) {
      size_t at = l.find("lastping: ");
      if (at == 0 || (at != std::string::npos && l[at - 1] == '/'))
        l.replace(at + 10, l.npos, "<time>");
      return true;
    });
  }
  // Only the directories and links of the store: its shape.
  std::string links(const std::string& sub = "") const {
    return edit_lines(store(sub), [](std::string& l) {
      return l.ends_with(": <dir>") || l.find(": -> ") != std::string::npos;
    });
  }
  std::string file(const std::string& rel) const { return read_file(daemon_.work() + "/" + rel); }
  bool exists(const std::string& rel) const { return path_exists(daemon_.work() + "/" + rel); }

  // "Create Node <id>" as logged for every datagram that refreshes a node.
  std::string node_created(uint32_t id) const {
    return "info: NodeCreate(): Create Node " + std::to_string(id);
  }

  Daemon daemon_;
  UdpPeer peer_{kListed};
  UdpPeer marker_{kUnlisted};

 private:
  std::string name(const std::string& prefix, const std::string& lock, const std::string& key,
                   int k) {
    std::string uuid = prefix + std::to_string(getpid()) + "x" + std::to_string(k);
    lock_files_.push_back(lock + uuid);
    names_["{" + key + std::to_string(k) + "}"] = uuid;
    return uuid;
  }

  size_t markers_ = 0;
  std::vector<std::string> lock_files_;
  std::map<std::string, std::string> names_;
};

WireMessage ds_ping(uint32_t node, const std::string& ds) {
  return WireMessage(make_hdr(node), DS_PING).record(make_dse(ds));
}

WireMessage ds_leave(uint32_t node) { return WireMessage(make_hdr(node), DS_PING); }

WireMessage ping(uint32_t node) { return WireMessage(make_hdr(node), PING); }

WireMessage vdisk_deleted(uint32_t node, uint32_t entry_node, const std::string& uuid) {
  return WireMessage(make_hdr(node), VDISK_DELETED).vdisk_deleted(entry_node, uuid);
}

// A plain vdisk entry whose per-member and vdisk values all differ, so that
// a field read from the wrong offset shows in the store.
VDiskEntry distinct_vde(const std::string& uuid, uint16_t gen, uint64_t seqno) {
  VDiskEntry vde = make_vde(uuid, gen);
  vde.seqno = seqno;
  vde.numkeys = 12;
  vde.status = 3;
  vde.port = 3260;
  vde.st_mem = 1;
  vde.st_mems = 2;
  vde.st_size = 64;
  set_text(vde.description.descr, "first disk");
  return vde;
}

const uint32_t kFe1 = addr_number("10.0.0.1");
const uint32_t kFe2 = addr_number("10.0.0.2");
const uint32_t kFe3 = addr_number("10.0.0.3");

// A node's attributes as NodeCreate writes them from make_hdr(id), sent
// from 127.0.0.1; `more` are the entries that sort after "lastping".
std::string node_files(const std::string& n, const std::string& more) {
  return "Node/" + n + ": <dir>\n" + "Node/" + n +
         "/backupchannel: 0.0.0.0\n"
         "Node/" +
         n +
         "/datastoremember: {D1}\n"
         "Node/" +
         n +
         "/freespace: 0\n"
         "Node/" +
         n +
         "/hbtl: 0:0:0:0\n"
         "Node/" +
         n +
         "/hostid: 0\n"
         "Node/" +
         n +
         "/ipaddr: 127.0.0.1\n"
         "Node/" +
         n +
         "/lastping: <time>\n"
         "Node/" +
         n +
         "/model: PELL-1\n"
         "Node/" +
         n +
         "/nodestatus: 0\n"
         "Node/" +
         n +
         "/performance: 0\n"
         "Node/" +
         n +
         "/revision: r1\n"
         "Node/" +
         n + "/serial: SN" + n +
         "\n"
         "Node/" +
         n +
         "/size: 1000\n"
         "Node/" +
         n +
         "/status: 1\n"
         "Node/" +
         n +
         "/utilization: 0\n"
         "Node/" +
         n + "/uuid: " + n +
         "\n"
         "Node/" +
         n + "/vdisks: <dir>\n" + more + "Node/" + n +
         "/vendor: VELMORA\n"
         "Node/" +
         n + "/version: v1.8\n";
}

// A first PING creates the node's vdisks with their member records and every
// link; the same PING again changes nothing; a SINGLE_VDISK_PING updates one
// vdisk and leaves the others; a second member joins; a PING listing a vdisk
// twice skips the stale check; a PING without groups drops both memberships.
TEST_F(ReceivePath, PingCreatesUpdatesAndDropsMemberships) {
  const uint32_t a = node(1), b = node(2);
  const std::string d = ds(1), v1 = vdisk(1), v2 = vdisk(2);
  // Both nodes join the datastore first: a member record links the vdisk to
  // its member's datastore.
  for (uint32_t n : {a, b}) deliver(ds_ping(n, d));

  const WireMessage first = ping(a)
                                .vdisk_group(distinct_vde(v1, 4, 11), {a, b}, {kFe1})
                                .vdisk_group(make_vde(v2, 1), {a}, {kFe2, kFe3});
  std::vector<std::string> log = deliver(first);
  EXPECT_EQ(containing(log, "recvfrom("),
            std::vector<std::string>{"debug: controller_thread_loop(): recvfrom(127.0.0.1:" +
                                     std::to_string(peer_.port()) +
                                     "): " + std::to_string(207 + 125 + 8 + 4 + 125 + 4 + 8) + ""});
  EXPECT_EQ(
      starting(log, "info: VDiskCreate(): Create VDisk"),
      (std::vector<std::string>{fill("info: VDiskCreate(): Create VDisk {V1} by Node {N1}"),
                                fill("info: VDiskCreate(): Create VDisk {V2} by Node {N1}")}));
  EXPECT_TRUE(containing(log, "Stale VDisk").empty());
  EXPECT_TRUE(containing(log, "Quorumgate").empty()) << "no fence check at creation";

  const std::string created = fill(
      "Datastore: <dir>\n"
      "Datastore/{D1}: <dir>\n"
      "Datastore/{D1}/description: \n"
      "Datastore/{D1}/members: <dir>\n"
      "Datastore/{D1}/members/{N1}: -> ../../../Node/{N1}\n"
      "Datastore/{D1}/members/{N2}: -> ../../../Node/{N2}\n"
      "Datastore/{D1}/name: ds-{D1}\n"
      "Datastore/{D1}/overcommit: 0\n"
      "Datastore/{D1}/replicas: 2\n"
      "Datastore/{D1}/sector_size: 512\n"
      "Datastore/{D1}/stripes: 1\n"
      "Datastore/{D1}/uuid: {D1}\n"
      "Datastore/{D1}/vdisks: <dir>\n"
      "Datastore/{D1}/vdisks/{V1}: -> ../../../VDisk/{V1}\n"
      "Datastore/{D1}/vdisks/{V2}: -> ../../../VDisk/{V2}\n"
      "Node: <dir>\n" +
      node_files("{N1}",
                 "Node/{N1}/vdisks/{V1}: -> ../../../VDisk/{V1}\n"
                 "Node/{N1}/vdisks/{V2}: -> ../../../VDisk/{V2}\n") +
      node_files("{N2}", "") +
      "VDisk: <dir>\n"
      "VDisk/{V1}: <dir>\n"
      "VDisk/{V1}/datastore: -> ../../Datastore/{D1}\n"
      "VDisk/{V1}/description: first disk\n"
      "VDisk/{V1}/highest_gen_count: 4\n"
      "VDisk/{V1}/memberinfo: <dir>\n"
      "VDisk/{V1}/memberinfo/{N1}: <dir>\n"
      "VDisk/{V1}/memberinfo/{N1}/frontend: 10.0.0.1\n"
      "VDisk/{V1}/memberinfo/{N1}/membership_gen_count: 4\n"
      "VDisk/{V1}/memberinfo/{N1}/nodestatus: -> ../../../../Node/{N1}/status\n"
      "VDisk/{V1}/memberinfo/{N1}/numkeys: 12\n"
      "VDisk/{V1}/memberinfo/{N1}/port: 3260\n"
      "VDisk/{V1}/memberinfo/{N1}/seqno: 11\n"
      "VDisk/{V1}/memberinfo/{N1}/snap_limit: 10\n"
      "VDisk/{V1}/memberinfo/{N1}/st_mem: 1\n"
      "VDisk/{V1}/memberinfo/{N1}/status: 3\n"
      "VDisk/{V1}/membership: {N1}\\n{N2}\n"
      "VDisk/{V1}/name: vd-{V1}\n"
      "VDisk/{V1}/replicas: 2\n"
      "VDisk/{V1}/sector_size: 512\n"
      "VDisk/{V1}/sectors: 2048\n"
      "VDisk/{V1}/snapshot: 0\n"
      "VDisk/{V1}/snapshots: <dir>\n"
      "VDisk/{V1}/st_mems: 2\n"
      "VDisk/{V1}/st_size: 64\n"
      "VDisk/{V1}/uuid: {V1}\n"
      "VDisk/{V2}: <dir>\n"
      "VDisk/{V2}/datastore: -> ../../Datastore/{D1}\n"
      "VDisk/{V2}/description: \n"
      "VDisk/{V2}/highest_gen_count: 1\n"
      "VDisk/{V2}/memberinfo: <dir>\n"
      "VDisk/{V2}/memberinfo/{N1}: <dir>\n"
      "VDisk/{V2}/memberinfo/{N1}/frontend: 10.0.0.2\\n10.0.0.3\n"
      "VDisk/{V2}/memberinfo/{N1}/membership_gen_count: 1\n"
      "VDisk/{V2}/memberinfo/{N1}/nodestatus: -> ../../../../Node/{N1}/status\n"
      "VDisk/{V2}/memberinfo/{N1}/numkeys: 0\n"
      "VDisk/{V2}/memberinfo/{N1}/port: 0\n"
      "VDisk/{V2}/memberinfo/{N1}/seqno: 0\n"
      "VDisk/{V2}/memberinfo/{N1}/snap_limit: 10\n"
      "VDisk/{V2}/memberinfo/{N1}/st_mem: 0\n"
      "VDisk/{V2}/memberinfo/{N1}/status: 0\n"
      "VDisk/{V2}/membership: {N1}\n"
      "VDisk/{V2}/name: vd-{V2}\n"
      "VDisk/{V2}/replicas: 2\n"
      "VDisk/{V2}/sector_size: 512\n"
      "VDisk/{V2}/sectors: 2048\n"
      "VDisk/{V2}/snapshot: 0\n"
      "VDisk/{V2}/snapshots: <dir>\n"
      "VDisk/{V2}/st_mems: 0\n"
      "VDisk/{V2}/st_size: 0\n"
      "VDisk/{V2}/uuid: {V2}\n");
  ASSERT_EQ(store(), created);

  // The same PING again: the node is refreshed, both vdisks take the update
  // path with an equal count, and the store stays as it was.
  log = deliver(first);
  EXPECT_EQ(containing(log, node_created(a)).size(), 1u);
  EXPECT_EQ(
      starting(log, "info: VDiskUpdate(): Update VDisk"),
      (std::vector<std::string>{fill("info: VDiskUpdate(): Update VDisk {V1} by Node {N1}"),
                                fill("info: VDiskUpdate(): Update VDisk {V2} by Node {N1}")}));
  EXPECT_TRUE(containing(log, "Create VDisk").empty());
  EXPECT_TRUE(containing(log, "Stale VDisk").empty());
  EXPECT_TRUE(containing(log, "Quorumgate").empty());
  EXPECT_EQ(store(), created);

  // A SINGLE_VDISK_PING of V1 alone with a higher count: V1 is updated and
  // fenced, V2 is neither checked nor touched.
  const std::string v2_before = store("/VDisk/" + v2);
  log = deliver(WireMessage(make_hdr(a), SINGLE_VDISK_PING)
                    .vdisk_group(distinct_vde(v1, 5, 21), {a, b}, {kFe1}));
  EXPECT_EQ(starting(log, "info: Quorumgate(): "),
            (std::vector<std::string>{
                fill("info: Quorumgate(): Call /bin/true uuid={V1} member={N1}"),
                fill("info: Quorumgate(): Return /bin/true uuid={V1} member={N1}")}));
  EXPECT_TRUE(containing(log, "Stale VDisk").empty());
  EXPECT_TRUE(containing(log, "attach VDisk").empty()) << "no stale check for a single vdisk";
  EXPECT_EQ(file("VDisk/" + v1 + "/highest_gen_count"), "5\n");
  EXPECT_EQ(file("VDisk/" + v1 + "/memberinfo/" + std::to_string(a) + "/seqno"), "21\n");
  EXPECT_EQ(file("VDisk/" + v1 + "/memberinfo/" + std::to_string(a) + "/membership_gen_count"),
            "5\n");
  EXPECT_EQ(store("/VDisk/" + v2), v2_before);
  EXPECT_EQ(read_link(daemon_.work() + "/Node/" + std::to_string(a) + "/vdisks/" + v2),
            "../../../VDisk/" + v2);

  // The second member reports V1: its own record and node link appear.
  deliver(ping(b).vdisk_group(distinct_vde(v1, 5, 31), {a, b}, {kFe1}));
  EXPECT_EQ(file("VDisk/" + v1 + "/memberinfo/" + std::to_string(b) + "/seqno"), "31\n");
  EXPECT_EQ(read_link(daemon_.work() + "/Node/" + std::to_string(b) + "/vdisks/" + v1),
            "../../../VDisk/" + v1);

  // V1 twice and V2 missing: both V1 entries apply, the duplicate is
  // reported, and without a stale check V2 keeps its member.
  const std::string shape = links();
  log = deliver(ping(a)
                    .vdisk_group(distinct_vde(v1, 5, 41), {a, b}, {kFe1})
                    .vdisk_group(distinct_vde(v1, 5, 42), {a, b}, {kFe1}));
  EXPECT_EQ(starting(log, "info: VDiskUpdate(): Update VDisk").size(), 2u);
  EXPECT_EQ(starting(log, "error: "),
            std::vector<std::string>{
                fill("error: controller_thread_loop(): Duplicate VDisk Entry {V1}")});
  EXPECT_TRUE(containing(log, "Stale VDisk").empty());
  EXPECT_EQ(file("VDisk/" + v1 + "/memberinfo/" + std::to_string(a) + "/seqno"), "42\n");
  EXPECT_EQ(links(), shape);

  // A PING of the header alone: every vdisk the store lists for the node is
  // stale. V1 keeps its other member; V2 loses its last one and goes, with
  // the datastore's link to it.
  log = deliver(ping(a));
  EXPECT_EQ(starting(log, "notice: "),
            (std::vector<std::string>{
                fill("notice: controller_thread_loop(): Stale VDisk {V1} of member {N1}"),
                fill("notice: controller_thread_loop(): Stale VDisk {V2} of member {N1}")}));
  EXPECT_EQ(starting(log, "info: VDiskGone(): "),
            std::vector<std::string>{fill("info: VDiskGone(): Delete VDisk {V2}")});
  EXPECT_TRUE(starting(log, "error: ").empty());
  EXPECT_EQ(links(), fill("Datastore: <dir>\n"
                          "Datastore/{D1}: <dir>\n"
                          "Datastore/{D1}/members: <dir>\n"
                          "Datastore/{D1}/members/{N1}: -> ../../../Node/{N1}\n"
                          "Datastore/{D1}/members/{N2}: -> ../../../Node/{N2}\n"
                          "Datastore/{D1}/vdisks: <dir>\n"
                          "Datastore/{D1}/vdisks/{V1}: -> ../../../VDisk/{V1}\n"
                          "Node: <dir>\n"
                          "Node/{N1}: <dir>\n"
                          "Node/{N1}/vdisks: <dir>\n"
                          "Node/{N2}: <dir>\n"
                          "Node/{N2}/vdisks: <dir>\n"
                          "Node/{N2}/vdisks/{V1}: -> ../../../VDisk/{V1}\n"
                          "VDisk: <dir>\n"
                          "VDisk/{V1}: <dir>\n"
                          "VDisk/{V1}/datastore: -> ../../Datastore/{D1}\n"
                          "VDisk/{V1}/memberinfo: <dir>\n"
                          "VDisk/{V1}/memberinfo/{N2}: <dir>\n"
                          "VDisk/{V1}/memberinfo/{N2}/nodestatus: -> ../../../../Node/{N2}/status\n"
                          "VDisk/{V1}/snapshots: <dir>\n"));
  // The member list is the vdisk's, as its last applied entry gave it.
  EXPECT_EQ(file("VDisk/" + v1 + "/membership"), fill("{N1}\n{N2}\n"));
}

// A snapshot is linked into its parent; VDISK_DELETED acts for the header's
// node whatever its entry names, ignores a vdisk the store does not hold,
// and does nothing but refresh the node when it is cut short.
TEST_F(ReceivePath, SnapshotLinkAndVDiskDeleted) {
  const uint32_t a = node(1);
  const std::string d = ds(1), v1 = vdisk(1), s1 = vdisk(2), unknown = vdisk(3);
  deliver(ds_ping(a, d));
  VDiskEntry snap = make_snapshot_vde(s1, v1, 1);
  snap.description.snap = {13, 5, 7, 8, 9, 10, {}};
  set_text(snap.description.snap.parent, v1);
  std::vector<std::string> log =
      deliver(ping(a).vdisk_group(make_vde(v1, 1), {a}, {kFe1}).vdisk_group(snap, {a}, {kFe2}));
  EXPECT_EQ(starting(log, "info: ParentUpdate_RefSnapshot(): "),
            std::vector<std::string>{
                fill("info: ParentUpdate_RefSnapshot(): Update VDisk {V1} ref Snapshot {V2}")});
  EXPECT_EQ(store("/VDisk/" + s1),
            fill("datastore: -> ../../Datastore/{D1}\n"
                 "highest_gen_count: 1\n"
                 "memberinfo: <dir>\n"
                 "memberinfo/{N1}: <dir>\n"
                 "memberinfo/{N1}/frontend: 10.0.0.2\n"
                 "memberinfo/{N1}/membership_gen_count: 1\n"
                 "memberinfo/{N1}/nodestatus: -> ../../../../Node/{N1}/status\n"
                 "memberinfo/{N1}/numkeys: 0\n"
                 "memberinfo/{N1}/port: 0\n"
                 "memberinfo/{N1}/seqno: 0\n"
                 "memberinfo/{N1}/st_mem: 0\n"
                 "memberinfo/{N1}/status: 0\n"
                 "membership: {N1}\n"
                 "name: vd-{V2}\n"
                 "parent: {V1}\n"
                 "replicas: 2\n"
                 "sector_size: 512\n"
                 "sectors: 2048\n"
                 "snapshot: 1\n"
                 "snaptime: 13-05-07_08.09.10\n"
                 "st_mems: 0\n"
                 "st_size: 0\n"
                 "uuid: {V2}\n"));
  const std::string v1_links = fill(
      "datastore: -> ../../Datastore/{D1}\n"
      "memberinfo: <dir>\n"
      "memberinfo/{N1}: <dir>\n"
      "memberinfo/{N1}/nodestatus: -> ../../../../Node/{N1}/status\n"
      "snapshots: <dir>\n");
  EXPECT_EQ(links("/VDisk/" + v1), v1_links + fill("snapshots/{V2}: -> ../../../VDisk/{V2}\n"));

  // The entry names node 5; the header's node is the one that drops the
  // snapshot, and as its last member the snapshot goes with every link.
  const std::string v1_files = store("/VDisk/" + v1);
  log = deliver(vdisk_deleted(a, 5, s1));
  EXPECT_EQ(starting(log, "error: "),
            std::vector<std::string>{fill(
                "error: controller_thread_loop(): HASHREQ_VDISK_DELETED {N1} != 5, using {N1}")});
  EXPECT_EQ(
      containing(log, "): Update "),
      (std::vector<std::string>{
          fill("info: MemberinfoDelete(): Update VDisk {V2} delete Member {N1}"),
          fill("info: NodeUpdate_UnrefVDisk(): Update Node {N1} unref VDisk {V2}"),
          fill("info: ParentUpdate_UnrefSnapshot(): Update VDisk {V1} unref Snapshot {V2}"),
          fill("info: DatastoreUpdate_UnrefVDisk(): Update Datastore {D1} unref VDisk {V2}")}));
  EXPECT_FALSE(exists("VDisk/" + s1));
  EXPECT_FALSE(exists("Node/" + std::to_string(a) + "/vdisks/" + s1));
  EXPECT_FALSE(exists("Datastore/" + d + "/vdisks/" + s1));
  EXPECT_EQ(links("/VDisk/" + v1), v1_links);
  EXPECT_EQ(store("/VDisk/" + v1),
            edit_lines(v1_files, [](std::string& l) { return !l.starts_with("snapshots/"); }));

  // A vdisk the store does not hold (one gone already, say, as the stale
  // check removed it): the node is refreshed, nothing else, not an error.
  std::string before = store();
  for (const std::string& gone : {unknown, s1}) {
    log = deliver(vdisk_deleted(a, a, gone));
    EXPECT_EQ(containing(log, node_created(a)).size(), 1u);
    EXPECT_TRUE(containing(log, "VDiskGone").empty());
    EXPECT_EQ(starting(log, "error: "), std::vector<std::string>()) << gone;
    EXPECT_EQ(starting(log, "warn: "), std::vector<std::string>()) << gone;
    EXPECT_EQ(store(), before);
  }

  // 224 bytes: one short of the entry.
  log = deliver(vdisk_deleted(a, a, v1).truncate(224));
  EXPECT_EQ(containing(log, node_created(a)).size(), 1u);
  EXPECT_EQ(starting(log, "error: "),
            std::vector<std::string>{"error: controller_thread_loop(): Malformed packet? #4"});
  EXPECT_EQ(store(), before);
}

// A DS_PING with its entry makes the datastore and both membership links; one
// without takes the node out, and the last member's leaving deletes the
// datastore with its vdisk links but leaves the vdisks themselves.
TEST_F(ReceivePath, DsPingJoinsAndLeavesTheDatastore) {
  const uint32_t a = node(1), b = node(2);
  const std::string d = ds(1), v1 = vdisk(1);
  std::vector<std::string> log = deliver(ds_ping(a, d));
  EXPECT_EQ(starting(log, "info: "),
            (std::vector<std::string>{
                "info: PathLock(): Lock /tmp/NODE-" + std::to_string(a), node_created(a),
                "info: PathUnlock(): Unlock /tmp/NODE-" + std::to_string(a),
                "info: PathLock(): Lock /tmp/DS-" + d,
                fill("info: DatastoreCreate(): Create Datastore {D1}"),
                fill("info: DatastoreCreate(): Update Datastore {D1} ref Node {N1}"),
                "info: PathUnlock(): Unlock /tmp/DS-" + d,
                "info: PathLock(): Lock /tmp/NODE-" + std::to_string(a),
                fill("info: NodeUpdate_RefDatastore(): Update Node {N1} set datastoremember={D1}"),
                "info: PathUnlock(): Unlock /tmp/NODE-" + std::to_string(a)}));
  // Again: the attributes are rewritten, the link is already there.
  log = deliver(ds_ping(a, d));
  EXPECT_EQ(containing(log, "Create Datastore").size(), 1u);
  EXPECT_TRUE(containing(log, "ref Node").empty());
  deliver(ds_ping(b, d));
  deliver(ping(b).vdisk_group(make_vde(v1, 1), {b}, {kFe1}));
  EXPECT_EQ(store("/Datastore/" + d), fill("description: \n"
                                           "members: <dir>\n"
                                           "members/{N1}: -> ../../../Node/{N1}\n"
                                           "members/{N2}: -> ../../../Node/{N2}\n"
                                           "name: ds-{D1}\n"
                                           "overcommit: 0\n"
                                           "replicas: 2\n"
                                           "sector_size: 512\n"
                                           "stripes: 1\n"
                                           "uuid: {D1}\n"
                                           "vdisks: <dir>\n"
                                           "vdisks/{V1}: -> ../../../VDisk/{V1}\n"));
  EXPECT_EQ(file("Node/" + std::to_string(a) + "/datastoremember"), d + "\n");

  // 207 bytes from the first member: both of its links go, the datastore stays.
  log = deliver(ds_leave(a));
  EXPECT_EQ(starting(log, "info: "),
            (std::vector<std::string>{
                "info: PathLock(): Lock /tmp/NODE-" + std::to_string(a), node_created(a),
                "info: PathUnlock(): Unlock /tmp/NODE-" + std::to_string(a),
                "info: PathLock(): Lock /tmp/NODE-" + std::to_string(a),
                fill("info: NodeLoad_DSMember(): Load Node {N1} datastoremember={D1}"),
                "info: PathUnlock(): Unlock /tmp/NODE-" + std::to_string(a),
                "info: PathLock(): Lock /tmp/DS-" + d,
                fill("info: DatastoreUpdate_UnrefNode(): Update Datastore {D1} unref Node {N1}"),
                "info: PathUnlock(): Unlock /tmp/DS-" + d,
                "info: PathLock(): Lock /tmp/NODE-" + std::to_string(a),
                fill("info: NodeUpdate_UnrefDatastore(): Update Node {N1} remove datastoremember"),
                "info: PathUnlock(): Unlock /tmp/NODE-" + std::to_string(a)}));
  EXPECT_FALSE(exists("Node/" + std::to_string(a) + "/datastoremember"));
  EXPECT_EQ(links("/Datastore/" + d), fill("members: <dir>\n"
                                           "members/{N2}: -> ../../../Node/{N2}\n"
                                           "vdisks: <dir>\n"
                                           "vdisks/{V1}: -> ../../../VDisk/{V1}\n"));

  // Again: no link is left to remove.
  std::string before = store();
  log = deliver(ds_leave(a));
  EXPECT_TRUE(containing(log, "unref").empty());
  EXPECT_TRUE(containing(log, "remove datastoremember").empty());
  EXPECT_EQ(store(), before);

  // The last member leaves: the datastore goes, the vdisk stays whole.
  const std::string v1_before = store("/VDisk/" + v1);
  log = deliver(ds_leave(b));
  EXPECT_EQ(starting(log, "info: DatastoreUpdate_UnrefNode(): "),
            (std::vector<std::string>{
                fill("info: DatastoreUpdate_UnrefNode(): Update Datastore {D1} unref Node {N2}"),
                fill("info: DatastoreUpdate_UnrefNode(): Delete Datastore {D1}")}));
  EXPECT_EQ(store("/Datastore"), "");
  EXPECT_FALSE(exists("Node/" + std::to_string(b) + "/datastoremember"));
  EXPECT_EQ(store("/VDisk/" + v1), v1_before);
}

// A node that moved from D1 to D2 while its leave was lost: the DS_PING naming
// D2 first takes it out of D1 as a leave would, then joins D2. A DS_PING
// naming the datastore the node is in already leaves nothing.
TEST_F(ReceivePath, DsPingNamingAnotherDatastoreLeavesTheRecordedOneFirst) {
  const uint32_t a = node(1), b = node(2);
  const std::string d1 = ds(1), d2 = ds(2), na = std::to_string(a);
  deliver(ds_ping(a, d1));
  deliver(ds_ping(b, d1));
  std::vector<std::string> log = deliver(ds_ping(a, d1));
  EXPECT_TRUE(containing(log, "unref").empty());
  EXPECT_TRUE(containing(log, "NodeLoad_DSMember").empty());

  log = deliver(ds_ping(a, d2));
  EXPECT_EQ(
      starting(log, "info: "),
      (std::vector<std::string>{
          "info: PathLock(): Lock /tmp/NODE-" + na, node_created(a),
          "info: PathUnlock(): Unlock /tmp/NODE-" + na, "info: PathLock(): Lock /tmp/NODE-" + na,
          fill("info: NodeLoad_DSMember(): Load Node {N1} datastoremember={D1}"),
          "info: PathUnlock(): Unlock /tmp/NODE-" + na, "info: PathLock(): Lock /tmp/DS-" + d1,
          fill("info: DatastoreUpdate_UnrefNode(): Update Datastore {D1} unref Node {N1}"),
          "info: PathUnlock(): Unlock /tmp/DS-" + d1, "info: PathLock(): Lock /tmp/NODE-" + na,
          fill("info: NodeUpdate_UnrefDatastore(): Update Node {N1} remove datastoremember"),
          "info: PathUnlock(): Unlock /tmp/NODE-" + na, "info: PathLock(): Lock /tmp/DS-" + d2,
          fill("info: DatastoreCreate(): Create Datastore {D2}"),
          fill("info: DatastoreCreate(): Update Datastore {D2} ref Node {N1}"),
          "info: PathUnlock(): Unlock /tmp/DS-" + d2, "info: PathLock(): Lock /tmp/NODE-" + na,
          fill("info: NodeUpdate_RefDatastore(): Update Node {N1} set datastoremember={D2}"),
          "info: PathUnlock(): Unlock /tmp/NODE-" + na}));
  EXPECT_EQ(links("/Datastore/" + d1), fill("members: <dir>\n"
                                            "members/{N2}: -> ../../../Node/{N2}\n"
                                            "vdisks: <dir>\n"));
  EXPECT_EQ(links("/Datastore/" + d2), fill("members: <dir>\n"
                                            "members/{N1}: -> ../../../Node/{N1}\n"
                                            "vdisks: <dir>\n"));
  EXPECT_EQ(file("Node/" + na + "/datastoremember"), d2 + "\n");

  // The last member moves: its old datastore goes, as after its leave.
  log = deliver(ds_ping(b, d2));
  EXPECT_EQ(starting(log, "info: DatastoreUpdate_UnrefNode(): "),
            (std::vector<std::string>{
                fill("info: DatastoreUpdate_UnrefNode(): Update Datastore {D1} unref Node {N2}"),
                fill("info: DatastoreUpdate_UnrefNode(): Delete Datastore {D1}")}));
  EXPECT_FALSE(exists("Datastore/" + d1));
  EXPECT_EQ(links("/Datastore/" + d2), fill("members: <dir>\n"
                                            "members/{N1}: -> ../../../Node/{N1}\n"
                                            "members/{N2}: -> ../../../Node/{N2}\n"
                                            "vdisks: <dir>\n"));
  // A damaged record names nothing to leave: it is overwritten, as ever.
  write_file(daemon_.work() + "/Node/" + na + "/datastoremember", "..\n");
  log = deliver(ds_ping(a, d2));
  EXPECT_TRUE(containing(log, "unref").empty());
  EXPECT_EQ(file("Node/" + na + "/datastoremember"), d2 + "\n");
  EXPECT_TRUE(starting(log_lines(daemon_.log()), "error: ").empty()) << daemon_.log();
}

// A group whose member or frontend entries run past the datagram's end ends
// the datagram: the groups before it stay applied, the stale check is skipped.
TEST_F(ReceivePath, CutGroupsStopTheDatagramWithoutStaleCheck) {
  const uint32_t a = node(1);
  const std::string d = ds(1), v1 = vdisk(1), v2 = vdisk(2), v3 = vdisk(3);
  deliver(ds_ping(a, d));
  deliver(ping(a).vdisk_group(make_vde(v1, 1), {a}, {kFe1}));

  VDiskEntry cut = make_vde(v3, 1);
  cut.members = 3;
  cut.frontends = 0;
  std::vector<std::string> log = deliver(
      ping(a).vdisk_group(make_vde(v2, 1), {a}, {kFe1}).vdisk_entry(cut).member(a).member(a));
  EXPECT_EQ(starting(log, "info: VDiskCreate(): "),
            std::vector<std::string>{fill("info: VDiskCreate(): Create VDisk {V2} by Node {N1}")});
  EXPECT_EQ(starting(log, "error: "),
            std::vector<std::string>{"error: controller_thread_loop(): Malformed packet? #2"});
  EXPECT_TRUE(containing(log, "Stale VDisk").empty());

  cut.members = 1;
  cut.frontends = 2;
  log = deliver(ping(a).vdisk_entry(cut).member(a).frontend(kFe1));
  EXPECT_EQ(starting(log, "error: "),
            std::vector<std::string>{"error: controller_thread_loop(): Malformed packet? #3"});
  EXPECT_TRUE(containing(log, "VDiskCreate").empty());
  EXPECT_TRUE(containing(log, "Stale VDisk").empty());

  EXPECT_EQ(links("/Node"), fill("{N1}: <dir>\n"
                                 "{N1}/vdisks: <dir>\n"
                                 "{N1}/vdisks/{V1}: -> ../../../VDisk/{V1}\n"
                                 "{N1}/vdisks/{V2}: -> ../../../VDisk/{V2}\n"));
  EXPECT_FALSE(exists("VDisk/" + v3));
}

// Uuids that fill their 14-byte fields carry no terminator; they name the
// same directories and links as any other, and a deletion finds them.
TEST_F(ReceivePath, FullWidthUuids) {
  const uint32_t a = node(1);
  const std::string d = ds(1) + std::string(14 - ds(1).size(), 'w');
  const std::string v = vdisk(1) + std::string(14 - vdisk(1).size(), 'w');
  ASSERT_EQ(d.size(), 14u);
  ASSERT_EQ(v.size(), 14u);
  remove_at_end("/tmp/DS-" + d);
  remove_at_end("/tmp/VDISK-" + v);
  deliver(ds_ping(a, d));
  deliver(ping(a).vdisk_group(make_vde(v, 1), {a}, {kFe1}));
  const std::string n = std::to_string(a);
  EXPECT_EQ(file("Node/" + n + "/datastoremember"), d + "\n");
  EXPECT_EQ(file("VDisk/" + v + "/uuid"), v + "\n");
  EXPECT_EQ(read_link(daemon_.work() + "/VDisk/" + v + "/datastore"), "../../Datastore/" + d);
  EXPECT_EQ(read_link(daemon_.work() + "/Datastore/" + d + "/vdisks/" + v), "../../../VDisk/" + v);
  EXPECT_EQ(read_link(daemon_.work() + "/Node/" + n + "/vdisks/" + v), "../../../VDisk/" + v);

  std::vector<std::string> log = deliver(vdisk_deleted(a, a, v));
  EXPECT_EQ(starting(log, "info: VDiskGone(): "),
            std::vector<std::string>{"info: VDiskGone(): Delete VDisk " + v});
  EXPECT_EQ(links("/VDisk"), "");
  EXPECT_EQ(links("/Datastore/" + d + "/vdisks"), "");
}

// Datagram values a path must never be made of: each is refused where it
// would name a file or lock, the vdisk the sender already holds is not
// taken as stale, and the store and its surroundings stay as they were.
TEST_F(ReceivePath, UnsafeUuidsAreRefusedAndWriteNothing) {
  const uint32_t a = node(1);
  const std::string d = ds(1), v1 = vdisk(1), v2 = vdisk(2);
  deliver(ds_ping(a, d));
  deliver(ping(a).vdisk_group(make_vde(v1, 1), {a}, {kFe1}));
  // The daemon's directory: its configuration files and the store.
  const std::string around = store("/..");

  struct Case {
    const char* what;
    std::string bad;
    WireMessage msg;
    std::string shown = "";  // as logged, when that differs from `bad`
  };
  const Case cases[] = {
      {"vdisk uuid ..", "..", ping(a).vdisk_group(make_vde("..", 1), {a}, {kFe1})},
      {"vdisk uuid climbing out", "../../escape",
       ping(a).vdisk_group(make_vde("../../escape", 1), {a}, {kFe1})},
      {"snapshot parent climbing out", "../../escape",
       ping(a).vdisk_group(make_snapshot_vde(v2, "../../escape", 1), {a}, {kFe1})},
      {"single vdisk uuid .", ".",
       WireMessage(make_hdr(a), SINGLE_VDISK_PING).vdisk_group(make_vde(".", 1), {a}, {kFe1})},
      {"vdisk uuid with a slash", "a/b", ping(a).vdisk_group(make_vde("a/b", 1), {a}, {kFe1})},
      {"deleted vdisk ..", "..", vdisk_deleted(a, a, "..")},
      {"datastore climbing out", "../../escape", ds_ping(a, "../../escape")},
      {"vdisk uuid of a newline", "\n", ping(a).vdisk_group(make_vde("\n", 1), {a}, {kFe1}),
       "\\x0a"},
      {"vdisk uuid with blanks", "%n  -..",
       ping(a).vdisk_group(make_vde("%n  -..", 1), {a}, {kFe1}), "%n\\x20\\x20-.."},
      {"vdisk uuid above ASCII", "\xff", ping(a).vdisk_group(make_vde("\xff", 1), {a}, {kFe1}),
       "\\xff"},
      {"snapshot parent with a tab", "p\tq",
       ping(a).vdisk_group(make_snapshot_vde(v2, "p\tq", 1), {a}, {kFe1}), "p\\x09q"},
      {"deleted vdisk with an escape", "\x1b[2J", vdisk_deleted(a, a, "\x1b[2J"), "\\x1b[2J"},
      {"datastore with a blank", "ds 1", ds_ping(a, "ds 1"), "ds\\x201"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> log = deliver(c.msg);
    std::vector<std::string> errors = starting(log, "error: ");
    ASSERT_EQ(errors.size(), 1u) << daemon_.log();
    EXPECT_TRUE(errors[0].ends_with("(): Unsafe uuid " + (c.shown.empty() ? c.bad : c.shown)))
        << errors[0];
    EXPECT_TRUE(containing(log, "Lock /tmp/VDISK-" + c.bad).empty());
    EXPECT_TRUE(containing(log, "Lock /tmp/DS-" + c.bad).empty());
    EXPECT_TRUE(containing(log, "Stale VDisk").empty());
    EXPECT_EQ(store("/.."), around);
  }
}

// A sender below 1.8 whose old count characters are not two digits: that
// group is refused and nothing of it is written, the other groups of the
// PING apply, the fence check does not run, and no vdisk is taken as stale.
TEST_F(ReceivePath, MalformedOldGenerationCountSkipsTheGroup) {
  const uint32_t a = node(1);
  const std::string d = ds(1), v1 = vdisk(1), v2 = vdisk(2), v3 = vdisk(3);
  auto old_vde = [](const std::string& uuid, const char(&count)[3]) {
    VDiskEntry vde = make_vde(uuid, 0);
    memcpy(vde.name.old_mshipgencnt, count, 2);
    return vde;
  };
  auto old_ping = [&]() { return WireMessage(make_hdr(a, 1, 7), PING); };
  deliver(ds_ping(a, d));
  deliver(old_ping()
              .vdisk_group(old_vde(v1, "05"), {a}, {kFe1})
              .vdisk_group(old_vde(v2, "05"), {a}, {kFe1}));
  ASSERT_EQ(file("VDisk/" + v1 + "/highest_gen_count"), "5\n");
  const std::string v1_before = store("/VDisk/" + v1);

  // v1 known, v3 new; each with a malformed count, v2 fine and raised to 6.
  std::vector<std::string> log = deliver(old_ping()
                                             .vdisk_group(old_vde(v1, "\0\0"), {a}, {kFe1})
                                             .vdisk_group(old_vde(v2, "06"), {a}, {kFe1})
                                             .vdisk_group(old_vde(v3, ":\xff"), {a}, {kFe1}));

  const std::string n = std::to_string(a);
  EXPECT_EQ(starting(log, "error: "),
            (std::vector<std::string>{
                "error: VDiskCreate(): Malformed generation count 0000 for vdisk " + v1 +
                    " from node " + n,
                "error: VDiskCreate(): Malformed generation count 3aff for vdisk " + v3 +
                    " from node " + n,
            }))
      << daemon_.log();
  EXPECT_EQ(store("/VDisk/" + v1), v1_before);
  EXPECT_FALSE(exists("VDisk/" + v3));
  EXPECT_FALSE(exists("Node/" + n + "/vdisks/" + v3));
  EXPECT_EQ(file("VDisk/" + v2 + "/highest_gen_count"), "6\n");
  EXPECT_EQ(containing(log, "Call /bin/true uuid=").size(), 1u) << daemon_.log();
  EXPECT_EQ(containing(log, "Call /bin/true uuid=" + v2 + " ").size(), 1u);
  EXPECT_TRUE(containing(log, "Stale VDisk").empty());
  EXPECT_TRUE(exists("Node/" + n + "/vdisks/" + v1));
}

// Counting: the first report covers exactly what arrived before it. An
// AUX_PING stores the node's figures, a short one applies nothing; an
// unknown type is counted and dumped; a datagram under a header's size and
// one from an unlisted host are counted nowhere; a heartbeat of a node never
// seen creates nothing.
// A datagram that claims this host's own node (a replay, a forgery, another
// host configured with the same id) is not applied: the node's entry, which
// only this host's components write, stays as it was.
TEST_F(ReceivePath, DatagramsForALocalNodeAreDropped) {
  const uint32_t n1 = node(1);
  ds(1);
  deliver(ds_ping(n1, fill("{D1}")));
  ASSERT_TRUE(exists(fill("Node/{N1}/datastoremember"))) << daemon_.log();
  // The daemon's own address on lo is 127.0.0.1: another listed peer speaks.
  constexpr const char* kOther = "127.0.0.3";
  daemon_.write_local_nodes({std::to_string(n1)});
  daemon_.write_unicast_hosts({kListed, kOther});
  daemon_.process().signal(SIGHUP);
  ASSERT_TRUE(wait_for_count("notice: dump_unicast_hosts(): [2/2] 127.0.0.3\n", 1, 10000));
  ASSERT_EQ(daemon_.count(fill("notice: dump_local_nodes(): [1/1] {N1}\n")), 1u);
  const std::string before = store();

  UdpPeer other(kOther);
  std::vector<std::string> lines = deliver(ds_leave(n1), other);
  EXPECT_EQ(starting(lines, "warn:"),
            std::vector<std::string>({"warn: controller_thread_loop(): Dropped datagram from " +
                                      std::string(kOther) + ":" + std::to_string(other.port()) +
                                      fill(" for local node {N1}")}));
  EXPECT_TRUE(containing(lines, "Node").empty()) << daemon_.log();
  // The next one from the same source in this period is only counted, and
  // our own (looped back from our address) is dropped without a word.
  EXPECT_EQ(starting(deliver(ping(n1), other), "warn:"), std::vector<std::string>());
  EXPECT_EQ(starting(deliver(ping(n1)), "warn:"), std::vector<std::string>());
  EXPECT_EQ(store(), before);
}

// A peer (a key holder, or anyone with authentication off) lists a vdisk of
// local node L with itself as the only member, then announces it deleted,
// then leaves it out of its PING: L's record, its link and its place in the
// member list stay, and so does the vdisk; the peer's own changes apply.
TEST_F(ReceivePath, AnotherHostNeverTakesALocalNodesMembership) {
  const uint32_t l = node(1), s = node(2);
  const std::string d = ds(1), v = vdisk(1), nl = std::to_string(l), ns = std::to_string(s);
  // The store as L's components and S's messages leave it.
  for (uint32_t n : {l, s}) {
    deliver(ds_ping(n, d));
    deliver(ping(n).vdisk_group(make_vde(v, 3), {l, s}, {kFe1}));
  }
  daemon_.write_local_nodes({nl});
  daemon_.process().signal(SIGHUP);
  ASSERT_TRUE(wait_for_count(fill("notice: dump_local_nodes(): [1/1] {N1}\n"), 1, 10000));
  const std::string record = "VDisk/" + v + "/memberinfo/" + nl;
  const std::string l_record = store("/" + record);
  ASSERT_NE(l_record, "");

  VDiskEntry bigger = make_vde(v, 3);
  bigger.sectors = 4096;
  std::vector<std::string> log = deliver(ping(s).vdisk_group(bigger, {s}, {kFe1}));
  EXPECT_EQ(starting(log, "warn: "),
            std::vector<std::string>{fill("warn: controller_thread_loop(): Kept local node {N1} in "
                                          "VDisk {V1}: update from node {N2} at ") +
                                     kListed + ":" + std::to_string(peer_.port()) + " omitted it"});
  EXPECT_TRUE(containing(log, "delete Member " + nl).empty()) << daemon_.log();
  EXPECT_EQ(file("VDisk/" + v + "/membership"), ns + "\n" + nl + "\n");
  EXPECT_EQ(file("VDisk/" + v + "/sectors"), "4096\n");
  EXPECT_EQ(store("/" + record), l_record);
  EXPECT_TRUE(exists("Node/" + nl + "/vdisks/" + v));

  // Its removal takes only the sender's membership, and so does its stale
  // check once it has listed the vdisk again.
  auto only_the_sender_left = [&](const std::vector<std::string>& lines) {
    EXPECT_FALSE(containing(lines, "delete Member " + ns).empty()) << daemon_.log();
    EXPECT_TRUE(containing(lines, "Delete VDisk").empty()) << daemon_.log();
    EXPECT_FALSE(exists("VDisk/" + v + "/memberinfo/" + ns));
    EXPECT_FALSE(exists("Node/" + ns + "/vdisks/" + v));
    EXPECT_EQ(store("/" + record), l_record);
    EXPECT_TRUE(exists("Node/" + nl + "/vdisks/" + v));
    EXPECT_TRUE(exists("Datastore/" + d + "/vdisks/" + v));
  };
  only_the_sender_left(deliver(vdisk_deleted(s, s, v)));
  deliver(ping(s).vdisk_group(make_vde(v, 3), {s, l}, {kFe1}));
  only_the_sender_left(deliver(ping(s)));
  EXPECT_EQ(file("VDisk/" + v + "/membership"), ns + "\n" + nl + "\n");
}

// A lock file that a local user planted under an object's lock name (naming
// a process we may not signal, or one of its own) does not hold the loop:
// it goes at once and the datagram applies. One of a trusted owner with a
// live holder is waited for, as ever.
TEST_F(ReceivePath, ForeignLockFilesDoNotStallTheLoop) {
  if (std::string why = other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  OtherUserProcess user;
  const uint32_t n1 = node(1), n2 = node(2);
  const std::string lock1 = fill("/tmp/NODE-{N1}"), lock2 = fill("/tmp/NODE-{N2}");
  write_file(lock1, "1\n");
  write_file(lock2, std::to_string(user.pid()) + "\n");
  ASSERT_TRUE(give_to_other_user(lock1));
  ASSERT_TRUE(give_to_other_user(lock2));
  for (auto [id, lock] : {std::pair{n1, lock1}, std::pair{n2, lock2}}) {
    std::vector<std::string> lines = deliver(ds_leave(id));
    EXPECT_EQ(containing(lines, "foreign"),
              std::vector<std::string>({"notice: PathLock(): Removed foreign lock " + lock +
                                        " of uid 65534"}));
    EXPECT_TRUE(containing(lines, "Contention").empty()) << daemon_.log();
    EXPECT_FALSE(containing(lines, node_created(id)).empty()) << daemon_.log();
    EXPECT_FALSE(path_exists(lock));
  }
  // Root's file naming a live process (init) stays and is waited for.
  write_file(lock1, "1\n");
  std::vector<std::string> lines = deliver(ds_leave(n1));
  EXPECT_FALSE(containing(lines, "Contention on " + lock1).empty()) << daemon_.log();
  EXPECT_FALSE(containing(lines, "Timed out locking " + lock1).empty()) << daemon_.log();
  EXPECT_EQ(read_file(lock1), "1\n");
  ASSERT_EQ(unlink(lock1.c_str()), 0);
}

class ReceiveCounters : public ReceivePath {
 protected:
  ReceiveCounters() : ReceivePath("stats_interval = 0\n") {}
};

TEST_F(ReceiveCounters, ReportCountsWhatWasTakenAndNothingElse) {
  const uint32_t a = node(1), c = node(3), e = node(4), f = node(5);
  AuxPingData aux = {};
  aux.allocatedspace = 1;
  aux.curvdisks = 2;
  aux.curvdisksforctrl = 3;
  aux.maxvdisksforctrl = 4;
  aux.memtotal = 5;
  aux.memavail = 6;
  deliver(WireMessage(make_hdr(a), AUX_PING).aux(aux));
  const std::string n = "Node/" + std::to_string(a) + "/";
  const char* figures[] = {"allocatedspace",   "curvdisks", "curvdisksforctrl",
                           "maxvdisksforctrl", "memtotal",  "memavail"};
  for (int i = 0; i < 6; i++) EXPECT_EQ(file(n + figures[i]), std::to_string(i + 1) + "\n");

  std::vector<std::string> log = deliver(WireMessage(make_hdr(c), AUX_PING).aux(aux).truncate(235));
  EXPECT_EQ(starting(log, "error: "),
            std::vector<std::string>{"error: controller_thread_loop(): Malformed Node Ping?"});
  EXPECT_TRUE(containing(log, "NodeCreate").empty());
  EXPECT_FALSE(exists("Node/" + std::to_string(c)));

  const std::string before = store();
  log = deliver(WireMessage(make_hdr(a), 99));
  const std::vector<std::string> unknown = {
      "error: controller_thread_loop(): Received unknown header type 99",
      "debug: hdr_dump(): major=1",
      "debug: hdr_dump(): minor=8",
      "debug: hdr_dump(): type=99 [UNKNOWN]",
      "debug: hdr_dump(): nodestatus=0",
      "debug: hdr_dump(): uid=" + std::to_string(a),
      "debug: hdr_dump(): vendor=VELMORA",
      "debug: hdr_dump(): model=PELL-1",
      "debug: hdr_dump(): revision.freespace=0",
      "debug: hdr_dump(): revision.utilization=0",
      "debug: hdr_dump(): revision.rev=r1",
      "debug: hdr_dump(): serial=SN" + std::to_string(a),
      "debug: hdr_dump(): hbtl=0:0:0:0",
      "debug: hdr_dump(): size=1000",
      "debug: hdr_dump(): performance=0",
      "debug: hdr_dump(): hostid=0"};
  ASSERT_GE(log.size(), unknown.size() + 1);
  EXPECT_EQ(std::vector<std::string>(log.end() - static_cast<long>(unknown.size()), log.end()),
            unknown);
  EXPECT_EQ(store(), before);

  log = deliver(WireMessage(make_hdr(a), PING).truncate(100));
  EXPECT_EQ(log, std::vector<std::string>{"error: controller_thread_loop(): Malformed packet? #1"});

  UdpPeer stranger(kUnlisted);
  log = deliver(ping(e).vdisk_group(make_vde(vdisk(1), 1), {e}, {kFe1}), stranger);
  EXPECT_EQ(log, std::vector<std::string>{
                     "warn: controller_thread_loop(): Dropped datagram from unlisted host " +
                     std::string(kUnlisted) + ":" + std::to_string(stranger.port())});
  EXPECT_FALSE(exists("Node/" + std::to_string(e)));

  log = deliver(WireMessage(make_hdr(f), HEARTBEAT));
  EXPECT_EQ(containing(log, "NodeUpdate_HEARTBEAT").size(), 1u);
  EXPECT_FALSE(exists("Node/" + std::to_string(f)));
  EXPECT_EQ(store(), before);

  // The first report is due 7 s after the start; it must come after the
  // traffic above for its counts to mean anything.
  const size_t traffic_end = daemon_.log().size();
  ASSERT_TRUE(wait_for_count("notice: stats(): TX: ", 2, 15000)) << daemon_.log();
  ASSERT_GT(daemon_.log().find("notice: stats(): RX: "), traffic_end) << "report came too early";
  std::vector<std::string> reports = containing(log_lines(daemon_.log()), "notice: stats(): ");
  ASSERT_GE(reports.size(), 3u) << daemon_.log();
  EXPECT_EQ(reports[0],
            "notice: stats(): RX: ALL=4/4 PING=0/0 DS_PING=0/0 AUX_PING=2/2 SV_PING=0/0 "
            "VDISK_DEL=0/0 HEARTBEAT=1/1 UNKNOWN=1/1");
  EXPECT_EQ(reports[1],
            "notice: stats(): TX: ALL=0/0 PING=0/0 DS_PING=0/0 AUX_PING=0/0 SV_PING=0/0 "
            "VDISK_DEL=0/0 HEARTBEAT=0/0");
  // The short counters start again from zero; the long ones keep counting.
  EXPECT_EQ(reports[2],
            "notice: stats(): RX: ALL=0/4 PING=0/0 DS_PING=0/0 AUX_PING=0/2 SV_PING=0/0 "
            "VDISK_DEL=0/0 HEARTBEAT=0/1 UNKNOWN=0/1");
}

}  // namespace
