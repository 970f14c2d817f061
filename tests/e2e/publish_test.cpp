// Publishing by the real daemon: what one host sends about its local node,
// byte for byte, and when; its reaction to SIGUSR1, SIGHUP and SIGTERM. The
// node's entries are written by the store writer stand-in; a test-owned UDP
// socket on 127.0.0.2 (listed as the only unicast peer) reads what is sent.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "daemon.hpp"
#include "monotonic_clock.hpp"
#include "seed_store.hpp"
#include "store_tree.hpp"
#include "temp_dir.hpp"
#include "udp_peer.hpp"
#include "wire_message.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr const char* kPeer = "127.0.0.2";
constexpr const char* kOtherPeer = "127.0.0.3";

uint8_t type_of(const Bytes& datagram) { return datagram.size() > 2 ? datagram[2] : 0; }

uint32_t uid_of(const Bytes& datagram) {
  Hdr hdr = {};
  memcpy(&hdr, datagram.data(), std::min(datagram.size(), sizeof(hdr)));
  return hdr.uid;
}

// The daemon's log lines without the "pelld[<pid>]: " prefix.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find("]: ");
    out.push_back(at == std::string::npos ? line : line.substr(at + 3));
  }
  return out;
}

// Node N (this host's only local node, node status 1 with a backup channel)
// is in datastore D and a member of the plain vdisk V (members N and M, two
// frontends) and of V's snapshot S (member N, one frontend). S's uuid sorts
// before V's. Every value differs from its neighbours, so that a field sent
// from the wrong offset shows in the bytes.
class Publish : public ::testing::Test {
 protected:
  Publish() : n_(names_.node(1)), m_(names_.node(2)) {}

  // Stops a daemon still running; the lock files it took are all released.
  void TearDown() override {
    if (started_ && daemon_->process().wait_exit(0) < 0) {
      EXPECT_EQ(daemon_->stop(), 0);
    }
    EXPECT_EQ(names_.held_locks(), std::vector<std::string>());
  }

  std::string n() { return std::to_string(n_); }
  std::string ds() { return names_.ds(1); }
  std::string vdisk() { return names_.vdisk(2); }
  std::string snapshot() { return names_.vdisk(1); }

  // Makes the daemon (not started) with the given peers and settings.
  void make_daemon(const std::vector<std::string>& unicast_hosts, const std::string& extra = "") {
    Daemon::Options o;
    o.local_nodes = {n()};
    o.unicast_hosts = unicast_hosts;
    o.extra_config =
        "fence_check = /bin/true\nping_interval = 3600\nheartbeat_interval = 3600\n"
        "stats_interval = 3600\n" +
        extra;
    daemon_ = std::make_unique<Daemon>(o);
    seed_node_n();
  }

  void seed_node_n() {
    const std::string w = daemon_->work();
    storeseed(w, "node " + n() +
                     " --version v1.8 --nodestatus 1 --backupchannel 10.1.2.3 --size 0"
                     " --vendor VELMORA --model PELL-1 --freespace 5000 --utilization 42"
                     " --revision r1.2 --serial SN-" +
                     n() +
                     " --hbtl 1:0:2:3 --performance 7 --hostid 513 --allocatedspace 100"
                     " --curvdisks 2 --curvdisksforctrl 1 --maxvdisksforctrl 64"
                     " --memtotal 16384 --memavail 8192 --datastore " +
                     ds());
    storeseed(w,
              "datastore " + ds() +
                  " --name pool --sector_size 4096 --replicas 3 --stripes 2 --overcommit 1"
                  " --member " +
                  n(),
              {"--description", "fast pool"});
    storeseed(w,
              "vdisk " + vdisk() + " --node " + n() + " --member " + n() + " --member " +
                  std::to_string(m_) +
                  " --name data --sector_size 512 --sectors 2097152 --replicas 2 --st_mems 3"
                  " --st_size 64 --membership_gen_count 258 --numkeys 9 --seqno 77 --status 4"
                  " --port 3260 --st_mem 1 --frontend 192.168.1.10 --frontend 10.0.0.5",
              {"--description", "db volume"});
    storeseed(w, "vdisk " + snapshot() + " --node " + n() + " --snapshot-of " + vdisk() +
                     " --snaptime 13-05-07_08.09.10 --name snap --sectors 1024"
                     " --membership_gen_count 3 --seqno 5 --frontend 192.168.1.10");
  }

  // What the messages of N must hold.
  Hdr hdr() {
    Hdr h = {};
    h.major = 1;
    h.minor = 8;
    h.nodestatus = 1;
    h.uid = n_;
    set_text(h.vendor, "VELMORA");
    set_text(h.model, "PELL-1");
    h.revision.freespace = 5000;
    h.revision.utilization = 42;
    set_text(h.revision.rev, "r1.2");
    set_text(h.serial, "SN-" + n());
    set_text(h.hbtl, "1:0:2:3");
    h.size = addr_number("10.1.2.3");  // node status 1: the backup channel
    h.performance = 7;
    h.hostid = 513;
    return h;
  }

  Bytes expected_ds_ping() {
    DatastoreEntry dse = {};
    set_text(dse.uuid, ds());
    set_text(dse.name, "pool");
    set_text(dse.description, "fast pool");
    dse.sector_size = 4096;
    dse.replicas = 3;
    dse.stripes = 2;
    dse.overcommit = 1;
    return WireMessage(hdr(), DS_PING).record(dse).bytes();
  }

  Bytes expected_aux_ping() {
    AuxPingData aux = {};
    aux.allocatedspace = 100;
    aux.curvdisks = 2;
    aux.curvdisksforctrl = 1;
    aux.maxvdisksforctrl = 64;
    aux.memtotal = 16384;
    aux.memavail = 8192;
    return WireMessage(hdr(), AUX_PING).aux(aux).bytes();
  }

  // The plain vdisk first, although the snapshot's uuid sorts first.
  Bytes expected_ping() {
    VDiskEntry v = {};
    set_text(v.uuid, vdisk());
    memcpy(v.name.old_mshipgencnt, "58", 2);
    set_text(v.name.name, "data");
    v.name.mshipgencnt = htons(258);
    v.sector_size = 512;
    v.numkeys = 9;
    v.sectors = 2097152;
    v.seqno = 77;
    set_text(v.description.descr, "db volume");
    v.status = 4;
    v.port = 3260;
    v.replicas = 2;
    v.st_mem = 1;
    v.st_mems = 3;
    v.st_size = 64;

    VDiskEntry s = {};
    set_text(s.uuid, snapshot());
    memcpy(s.name.old_mshipgencnt, "03", 2);
    set_text(s.name.name, "snap");
    s.name.mshipgencnt = htons(3);
    s.sector_size = 512;
    s.sectors = 1024;
    s.seqno = 5;
    s.description.snap = {13, 5, 7, 8, 9, 10, {}};
    set_text(s.description.snap.parent, vdisk());
    s.replicas = 1;
    s.st_mems = 1;
    s.snapshot = 1;

    return WireMessage(hdr(), PING)
        .vdisk_group(v, {n_, m_}, {addr_number("192.168.1.10"), addr_number("10.0.0.5")})
        .vdisk_group(s, {n_}, {addr_number("192.168.1.10")})
        .bytes();
  }

  // The next `count` datagrams, each within `timeout_ms`.
  std::vector<Bytes> receive(UdpPeer& peer, size_t count, int timeout_ms = 5000) {
    std::vector<Bytes> got;
    while (got.size() < count) {
      std::optional<Bytes> d = peer.receive(timeout_ms);
      if (!d) {
        ADD_FAILURE() << "datagram " << got.size() + 1 << " of " << count << " missing\n"
                      << daemon_->log();
        break;
      }
      got.push_back(*d);
    }
    return got;
  }

  // Waits until the log holds `text` at or after `from`.
  bool wait_in_log(const std::string& text, size_t from, int timeout_ms = 10000) {
    for (long deadline = now_ms() + timeout_ms;
         daemon_->log().find(text, from) == std::string::npos; usleep(20000))
      if (now_ms() > deadline) return false;
    return true;
  }

  // Starts the daemon; true once its loop is up.
  bool start() {
    started_ = true;
    return daemon_->start();
  }

  TestNames names_;
  const uint32_t n_;
  const uint32_t m_;  // a member node of another host
  std::unique_ptr<Daemon> daemon_;
  bool started_ = false;
};

TEST_F(Publish, SendsDsPingAuxPingAndPingOfTheSeededNodeByteForByte) {
  make_daemon({kPeer});
  UdpPeer peer(kPeer, daemon_->port());
  ASSERT_TRUE(start()) << daemon_->log();

  std::vector<Bytes> got = receive(peer, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], expected_ds_ping());
  EXPECT_EQ(got[1], expected_aux_ping());
  EXPECT_EQ(got[2], expected_ping());
  EXPECT_EQ(peer.receive(1200), std::nullopt) << "nothing more until the next ping time";

  // Spot checks of the byte order, independent of the records above.
  ASSERT_EQ(got[2].size(), 207u + 125 + 2 * 4 + 2 * 4 + 125 + 4 + 4);
  EXPECT_EQ(Bytes(got[0].begin() + 200, got[0].begin() + 204), (Bytes{3, 2, 1, 10}))
      << "backup channel 10.1.2.3 as the size";
  EXPECT_EQ(got[1][207], 0) << "the zero byte before the aux data";
  EXPECT_EQ(Bytes(got[1].begin() + 208, got[1].begin() + 212), (Bytes{28, 0, 0, 0}));
  EXPECT_EQ(Bytes(got[2].begin() + 207 + 48, got[2].begin() + 207 + 52), (Bytes{1, 2, 0, 2}))
      << "generation 258 big-endian, then sector size 512 little-endian";
  EXPECT_EQ(Bytes(got[2].begin() + 207 + 125 + 8, got[2].begin() + 207 + 125 + 12),
            (Bytes{10, 1, 168, 192}))
      << "frontend 192.168.1.10";

  const std::vector<std::string> log = lines_of(daemon_->log());
  for (const std::string& line :
       {"info: send_pings(): Send DS_PING 294B from Node " + n() + " Datastore " + ds(),
        "info: send_pings(): Send AUX_PING 236B from Node " + n(),
        "info: send_pings(): Send PING 481B from Node " + n()})
    EXPECT_EQ(std::count(log.begin(), log.end(), line), 1) << line;
}

// Listed among its own peers, a host receives what it sends, and applies
// none of it: only this host's components write its nodes' entries. Its own
// datagrams are dropped without a word.
TEST_F(Publish, ReceivesItsOwnMessagesButAppliesNoneWhenItListsItself) {
  make_daemon({"127.0.0.1"});
  const std::string w = daemon_->work();
  const std::string seeded = store_tree(w);
  ASSERT_TRUE(start()) << daemon_->log();
  const std::string from =
      "debug: controller_thread_loop(): recvfrom(127.0.0.1:" + std::to_string(daemon_->port()) +
      "): ";
  // Handled once the daemon waits idle after the PING.
  ASSERT_TRUE(wait_in_log(from + "481\n", 0)) << daemon_->log();
  ASSERT_TRUE(wait_in_log("Waiting...", daemon_->log().find(from + "481\n"))) << daemon_->log();

  const std::vector<std::string> log = lines_of(daemon_->log());
  for (const char* len : {"294", "236", "481"})
    EXPECT_EQ(std::count(log.begin(), log.end(), from + len), 1) << len;
  EXPECT_EQ(daemon_->count("NodeCreate()"), 0u) << daemon_->log();
  EXPECT_EQ(daemon_->count("warn: "), 0u) << daemon_->log();
  EXPECT_EQ(daemon_->count("error: "), 0u) << daemon_->log();
  // Not even what only the receive path writes: the node's source and time.
  EXPECT_FALSE(path_exists(w + "/Node/" + n() + "/ipaddr"));
  EXPECT_FALSE(path_exists(w + "/Node/" + n() + "/lastping"));
  EXPECT_EQ(store_tree(w), seeded);
}

TEST_F(Publish, FirstHeartbeatComesIntervalPlusThreeSecondsAfterStart) {
  make_daemon({kPeer}, "heartbeat_interval = 1\n");
  UdpPeer peer(kPeer, daemon_->port());
  const long started = now_ms();
  ASSERT_TRUE(start()) << daemon_->log();

  std::vector<long> heartbeats;
  std::vector<Bytes> pings;
  for (long deadline = started + 9000; heartbeats.size() < 2 && now_ms() < deadline;) {
    std::optional<Bytes> d = peer.receive(500);
    if (!d) continue;
    if (type_of(*d) == HEARTBEAT) {
      heartbeats.push_back(now_ms() - started);
      EXPECT_EQ(*d, WireMessage(hdr(), HEARTBEAT).bytes());
    } else {
      EXPECT_TRUE(heartbeats.empty()) << "pings only at start";
      pings.push_back(*d);
    }
  }
  EXPECT_EQ(pings.size(), 3u);
  ASSERT_EQ(heartbeats.size(), 2u) << daemon_->log();
  // Due 1 + 3 seconds after start, counted in whole seconds and seen by a
  // loop that wakes once a second. The interval is the behaviour here, so
  // it is bounded on both sides, with a second of slack for the loop.
  EXPECT_GE(heartbeats[0], 3000);
  EXPECT_LE(heartbeats[0], 5000);
  EXPECT_LE(heartbeats[1] - heartbeats[0], 2500);
  EXPECT_EQ(daemon_->count("info: send_heartbeats(): Send HEARTBEAT 207B from Node " + n() + "\n"),
            2u);
}

TEST_F(Publish, Sigusr1ForcesPingsWithinAboutASecond) {
  make_daemon({kPeer});
  UdpPeer peer(kPeer, daemon_->port());
  ASSERT_TRUE(start()) << daemon_->log();
  std::vector<Bytes> first = receive(peer, 3);
  EXPECT_EQ(peer.receive(1500), std::nullopt) << "idle until the next ping time";

  const long signalled = now_ms();
  daemon_->process().signal(SIGUSR1);
  std::vector<Bytes> forced = receive(peer, 3, 3000);
  // How soon the pings follow the signal is the behaviour under test: the
  // loop's one-second wake plus slack, well short of the next ping time.
  EXPECT_LE(now_ms() - signalled, 1800);
  EXPECT_EQ(forced, first);
  EXPECT_EQ(peer.receive(1200), std::nullopt) << "one round per signal";
}

TEST_F(Publish, SighupReloadsBothFilesAndKeepsThemWhenMalformed) {
  make_daemon({kPeer});
  const uint32_t n2 = names_.node(3);
  storeseed(daemon_->work(), "node " + std::to_string(n2));  // no datastore, no vdisks
  UdpPeer peer(kPeer, daemon_->port());
  UdpPeer other(kOtherPeer, daemon_->port());
  ASSERT_TRUE(start()) << daemon_->log();
  receive(peer, 3);

  // Both lists replaced: two nodes, sent to the other peer only.
  daemon_->write_local_nodes({"# two nodes now", n(), std::to_string(n2)});
  daemon_->write_unicast_hosts({kOtherPeer});
  size_t from = daemon_->log().size();
  daemon_->process().signal(SIGHUP);
  ASSERT_TRUE(wait_in_log("notice: dump_unicast_hosts(): [1/1] 127.0.0.3\n", from))
      << daemon_->log();
  std::vector<std::string> reloaded = lines_of(daemon_->log().substr(from));
  for (const std::string& line : {"notice: dump_local_nodes(): [1/2] " + n(),
                                  "notice: dump_local_nodes(): [2/2] " + std::to_string(n2)})
    EXPECT_EQ(std::count(reloaded.begin(), reloaded.end(), line), 1) << line;

  const std::vector<size_t> lengths = {294, 236, 481, 207, 236, 207};
  auto expect_round_of_both_nodes = [&] {
    daemon_->process().signal(SIGUSR1);
    std::vector<Bytes> got = receive(other, 6);
    ASSERT_EQ(got.size(), 6u);
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].size(), lengths[i]) << i;
      EXPECT_EQ(uid_of(got[i]), i < 3 ? n_ : n2) << i;
    }
    EXPECT_EQ(peer.receive(300), std::nullopt) << "the first peer is no longer listed";
  };
  expect_round_of_both_nodes();

  // A malformed file is refused as a whole: the lists stay as they were.
  daemon_->write_local_nodes({n(), "node seventeen"});
  daemon_->write_unicast_hosts({kPeer, "not-an-address"});
  from = daemon_->log().size();
  daemon_->process().signal(SIGHUP);
  ASSERT_TRUE(wait_in_log("notice: dump_unicast_hosts(): [1/1] 127.0.0.3\n", from))
      << daemon_->log();
  reloaded = lines_of(daemon_->log().substr(from));
  for (const std::string& line :
       {"error: load_local_nodes(): Malformed file " + daemon_->dir() + "/local_nodes",
        "notice: dump_local_nodes(): [2/2] " + std::to_string(n2),
        std::string("error: load_unicast_hosts(): Malformed unicast address: not-an-address")})
    EXPECT_EQ(std::count(reloaded.begin(), reloaded.end(), line), 1) << line;
  expect_round_of_both_nodes();
}

// A SIGHUP that comes while the lists are being reloaded asks for one more
// reload. The local nodes file is made a FIFO, so that the reload waits in
// its open until the second signal cuts it short; by then a plain file is
// back under the name, and the reload that signal asked for reads it.
TEST_F(Publish, SighupDuringAReloadIsNotLost) {
  make_daemon({kPeer});
  ASSERT_TRUE(start()) << daemon_->log();
  const std::string list = daemon_->dir() + "/local_nodes";
  const std::string loading = "notice: load_local_nodes(): Loading " + list + "\n";
  ASSERT_EQ(daemon_->count(loading), 1u);

  const std::string fifo = daemon_->dir() + "/local_nodes.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
  ASSERT_EQ(rename(fifo.c_str(), list.c_str()), 0) << strerror(errno);
  const size_t before = daemon_->log().size();
  daemon_->process().signal(SIGHUP);
  ASSERT_TRUE(wait_in_log(loading, before)) << daemon_->log();

  // The daemon now waits in open(2) for a writer that never comes (it logs
  // the line just before; the pause lets it get there). A plain file takes
  // the name by rename: opening the FIFO to write would end the wait.
  usleep(300000);
  write_file(list + ".new", n() + "\n");
  ASSERT_EQ(rename((list + ".new").c_str(), list.c_str()), 0) << strerror(errno);
  const size_t from = daemon_->log().size();
  daemon_->process().signal(SIGHUP);
  const std::string interrupted = "fopen(" + list + "): Interrupted system call\n";
  ASSERT_TRUE(wait_in_log(interrupted, from)) << daemon_->log();
  const size_t after = daemon_->log().find(interrupted, from);
  EXPECT_TRUE(wait_in_log(loading, after)) << "the second SIGHUP was lost\n" << daemon_->log();
  EXPECT_TRUE(wait_in_log("notice: dump_local_nodes(): [1/1] " + n() + "\n", after));
  EXPECT_EQ(daemon_->count(loading), 3u) << daemon_->log();
}

TEST_F(Publish, SigtermEndsWithExitAndTheTearDownNoticesAndKeepsThePidFile) {
  make_daemon({kPeer});
  ASSERT_TRUE(start()) << daemon_->log();
  const std::string pid_file = daemon_->dir() + "/pelld.pid";
  EXPECT_EQ(read_file(pid_file), std::to_string(daemon_->process().pid()) + "\n");

  EXPECT_EQ(daemon_->stop(), 0);
  std::vector<std::string> log = lines_of(daemon_->log());
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
            (std::vector<std::string>{"notice: controller_thread_loop(): Exit...",
                                      "notice: controller_module_teardown(): Starting shutdown "
                                      "sequence...",
                                      "notice: controller_module_teardown(): Shutdown sequence "
                                      "finished!"}));
  EXPECT_EQ(read_file(pid_file), std::to_string(daemon_->process().pid()) + "\n");
}

}  // namespace
