// Authenticated cluster messages between real pelld hosts, each in its own
// network namespace on one LAN: a mixed cluster converges exactly as an
// unsigned one, a host that requires trailers applies only signed messages,
// and a key rotation driven by SIGHUP loses no message.
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <time.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "auth.hpp"
#include "daemon.hpp"
#include "daemon_cluster.hpp"
#include "daemon_log.hpp"
#include "netns.hpp"
#include "netns_lan.hpp"
#include "ports.hpp"
#include "seed_store.hpp"
#include "store_tree.hpp"
#include "temp_dir.hpp"
#include "udp_peer.hpp"
#include "vdisk_fixture.hpp"
#include "wire_message.hpp"

namespace {

const std::string kKey1 = "1 1111111111111111111111111111111111111111111111111111111111111111";
const std::string kKey2 = "2 2222222222222222222222222222222222222222222222222222222222222222";

uint64_t realtime_us() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

AuthKey key_of(const std::string& line) {
  AuthKey k;
  k.id = static_cast<uint32_t>(std::stoul(line.substr(0, line.find(' '))));
  std::string hex = line.substr(line.find(' ') + 1);
  size_t n = 0;
  EXPECT_EQ(
      sodium_hex2bin(k.key.data(), k.key.size(), hex.data(), hex.size(), nullptr, &n, nullptr), 0);
  return k;
}

// `message` followed by a trailer signed with `key` at `at`.
std::vector<unsigned char> signed_with(const WireMessage& message, const AuthKey& key,
                                       uint64_t at) {
  std::vector<unsigned char> buf(message.size() + sizeof(AuthTrailer));
  std::copy(message.bytes().begin(), message.bytes().end(), buf.begin());
  size_t len = 0;
  EXPECT_EQ(auth_sign(key, at, buf.data(), message.size(), buf.size(), &len), 0);
  return buf;
}

// A store without the `lastping` files, which hold the receiver's clock.
std::map<std::string, std::string> view(const std::string& work) {
  std::map<std::string, std::string> out;
  for (const auto& [path, what] : tree_map(work))
    if (path.substr(path.rfind('/') + 1) != "lastping") out[path] = what;
  return out;
}

std::string text_of(const std::map<std::string, std::string>& v) {
  std::string out;
  for (const auto& [path, what] : v) out += path + ": " + what + "\n";
  return out;
}

// The drop counts of every "AUTH: dropped unsigned=..." notice in `log`,
// summed: unsigned, bad, replay, stale.
std::vector<unsigned> auth_totals(const std::string& log) {
  std::vector<unsigned> total(4, 0);
  const std::string notice = "notice: stats(): AUTH: dropped ";
  for (size_t at = log.find(notice); at != std::string::npos; at = log.find(notice, at + 1)) {
    unsigned n[4];
    if (sscanf(log.c_str() + at,
               "notice: stats(): AUTH: dropped unsigned=%u bad=%u replay=%u stale=%u", &n[0], &n[1],
               &n[2], &n[3]) != 4)
      ADD_FAILURE() << "malformed notice at " << at;
    for (int i = 0; i < 4; i++) total[i] += n[i];
  }
  return total;
}

// Whether `log` shows a datagram dropped for any reason but duplication.
bool dropped_any(const std::string& log) {
  for (const char* reason : {"unsigned", "bad", "replay", "stale"})
    if (log.find(std::string("AUTH: dropped ") + reason + " datagram") != std::string::npos)
      return true;
  return log.find("notice: stats(): AUTH: dropped ") != std::string::npos;
}

// Each host's settings in one run.
struct HostSetup {
  const char* mode;  // auth_mode
  std::vector<std::string> keys;
};

// Some hosts on one LAN, host i holding node N<i> in datastore D; hosts 0
// and 1 are members of vdisk V, each with its own address as frontend.
// Pings and heartbeats are not timed: a test drives each round with SIGUSR1.
class AuthLan {
 public:
  AuthLan(TestNames& names, const std::vector<HostSetup>& setup, bool unicast,
          const std::string& extra = "")
      : names_(names), lan_("auth", static_cast<int>(setup.size())) {
    if (!lan_.error().empty()) throw std::runtime_error(lan_.error());
    // Every host sends to the others on its own port: one port for all.
    const int port = kernel_port(SOCK_DGRAM);
    for (size_t i = 0; i < setup.size(); i++) {
      Host& h = *hosts_.emplace_back(std::make_unique<Host>());
      h.fence = std::make_unique<FenceStandin>(h.dir.path());
      write_keys(static_cast<int>(i), setup[i].keys);
      Daemon::Options o;
      o.unicast = unicast;
      o.interface = lan_.ifname(static_cast<int>(i));
      o.port = port;
      o.local_nodes = {names_.node_text(static_cast<int>(i))};
      if (unicast) o.unicast_hosts = lan_.addrs();
      // Two groups: every host hears every message twice.
      o.extra_config = "fence_check = " + h.fence->path() + "\nauth_mode = " + setup[i].mode +
                       "\nauth_key_file = " + key_path(static_cast<int>(i)) +
                       "\nmulticast_address = 224.7.7.1,224.7.7.2"
                       "\nping_interval = 3600\nheartbeat_interval = 3600"
                       "\nnode_lock_timeout_ms = 3000\ndatastore_lock_timeout_ms = 3000"
                       "\nvdisk_lock_timeout_ms = 3000\n" +
                       (extra.empty() ? "stats_interval = 3600\n" : extra);
      cluster_.add(o);
      seed(static_cast<int>(i));
    }
    if (!cluster_.start(lan_)) throw std::runtime_error("a host did not start");
  }

  int hosts() const { return cluster_.hosts(); }
  Daemon& daemon(int i) { return cluster_.daemon(i); }
  FenceStandin& fence(int i) { return *hosts_.at(i)->fence; }
  const NetnsLan& lan() const { return lan_; }
  std::string work(int i) { return daemon(i).work(); }
  std::string key_path(int i) { return hosts_.at(i)->dir / "pelld.keys"; }

  void write_keys(int i, const std::vector<std::string>& keys) {
    std::string text;
    for (const std::string& k : keys) text += k + "\n";
    write_file(key_path(i), text);
    if (chmod(key_path(i).c_str(), 0600) != 0) throw std::runtime_error("chmod key file");
  }

  // Replaces host i's keys and waits until its loop has loaded them.
  bool rekey(int i, const std::vector<std::string>& keys) {
    write_keys(i, keys);
    size_t from = daemon(i).log().size();
    daemon(i).process().signal(SIGHUP);
    const std::string loaded = "AUTH: " + std::to_string(keys.size()) + " keys, signing with key " +
                               keys[0].substr(0, keys[0].find(' '));
    return wait_in_log(i, loaded, from) != std::string::npos;
  }

  size_t wait_in_log(int i, const std::string& text, size_t from) {
    return cluster_.wait_in_log(i, text, from);
  }
  bool wait_until(const std::function<bool()>& done) { return cluster_.wait_until(done); }
  void round() { cluster_.round(); }

  // The error and warning lines of host i's log.
  std::vector<std::string> complaints(int i) { return ::complaints(daemon(i).log()); }

  // Stops every daemon; each must exit cleanly.
  void stop() { cluster_.stop(); }

  // Stops host i's daemon and starts it again on the same store and files.
  bool restart(int i) {
    if (daemon(i).stop() != 0) return false;
    return daemon(i).start(lan_.exec_prefix(i));
  }

  // Sends each datagram from host `from`'s address to host `to`'s daemon, as
  // anyone on that host could; the source port used, or -1.
  int send_from(int from, int to, const std::vector<std::vector<unsigned char>>& datagrams) {
    const std::string source = lan_.addr(from), dest = lan_.addr(to);
    const int port = daemon(to).port();
    NetnsChild sender(lan_.ns(from), [&](int report) {
      UdpPeer peer(source);
      for (const auto& d : datagrams)
        if (!peer.send(d, dest, port)) return 1;
      report_line(report, std::to_string(peer.port()));
      return 0;
    });
    if (sender.wait_exit(10000) != 0) return -1;
    return std::stoi(sender.report());
  }

 private:
  void seed(int i) {
    const std::string w = work(i), k = std::to_string(i), n = names_.node_text(i);
    const std::string ds = names_.ds(0), v = names_.vdisk(1);
    storeseed(w, "node " + n + " --vendor VELMORA --model PELL-" + k + " --serial SN-" + n +
                     " --freespace 5000" + k + " --memtotal 16384 --datastore " + ds +
                     " --size 4096" + k);
    storeseed(w, "datastore " + ds + " --name pool --sector_size 4096 --replicas 2 --member " + n);
    if (i < 2)
      storeseed(w, "vdisk " + v + " --node " + n + " --member " + names_.node_text(0) +
                       " --member " + names_.node_text(1) +
                       " --name data --sectors 2097152 --replicas 2 --st_mems 2"
                       " --membership_gen_count 1 --status 1 --port 3260 --st_mem " +
                       k + " --frontend " + lan_.addr(i));
  }

  struct Host {
    TempDir dir;
    std::unique_ptr<FenceStandin> fence;
  };
  TestNames& names_;
  NetnsLan lan_;
  std::vector<std::unique_ptr<Host>> hosts_;
  // Declared last: the daemons go before their fence checks and namespaces.
  DaemonCluster cluster_;
};

class AuthCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = netns_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_GE(sodium_init(), 0);
  }
  void TearDown() override { EXPECT_EQ(names_.held_locks(), std::vector<std::string>()); }

  // One round of a fresh cluster; every host's store afterwards.
  std::vector<std::map<std::string, std::string>> converge(const std::vector<HostSetup>& setup,
                                                           std::vector<std::string>* logs) {
    AuthLan lan(names_, setup, false);
    lan.round();
    std::vector<std::map<std::string, std::string>> stores;
    for (int i = 0; i < lan.hosts(); i++) {
      stores.push_back(view(lan.work(i)));
      EXPECT_EQ(lan.complaints(i), std::vector<std::string>()) << "host " << i;
    }
    lan.stop();
    for (int i = 0; i < lan.hosts(); i++) logs->push_back(lan.daemon(i).log());
    return stores;
  }

  TestNames names_;
};

// One host off and two signing, over two multicast groups: every store ends
// exactly as in a cluster that never signs. The signing hosts take the second
// copy of each signed message for a duplicate and say so at debug level only.
TEST_F(AuthCluster, MixedClusterConvergesAsAnUnsignedOne) {
  std::vector<std::string> plain_logs, mixed_logs;
  const auto plain = converge({{"off", {kKey1}}, {"off", {kKey1}}, {"off", {kKey1}}}, &plain_logs);
  const auto mixed =
      converge({{"off", {kKey1}}, {"sign", {kKey1}}, {"sign", {kKey1}}}, &mixed_logs);
  for (size_t i = 0; i < plain.size(); i++) {
    EXPECT_EQ(text_of(mixed[i]), text_of(plain[i])) << "host " << i;
    // Not equal by being empty: every node and the vdisk arrived.
    for (int j = 0; j < 3; j++)
      EXPECT_EQ(mixed[i].count("Node/" + names_.node_text(j) + "/serial"), 1u) << i << " " << j;
    EXPECT_EQ(mixed[i].count("VDisk/" + names_.vdisk(1) + "/membership"), 1u) << i;
  }
  EXPECT_EQ(plain_logs[0].find("AUTH:"), std::string::npos);
  EXPECT_EQ(mixed_logs[0].find("AUTH:"), std::string::npos);  // the off host checks nothing
  for (int i : {1, 2}) {
    EXPECT_NE(mixed_logs[i].find("debug: controller_thread_loop(): AUTH: dropped duplicate"),
              std::string::npos)
        << mixed_logs[i];
    // A signed DS_PING with its datastore entry is 294 + 48 bytes.
    EXPECT_NE(mixed_logs[i].find("Send DS_PING 342B"), std::string::npos);
  }
  EXPECT_NE(mixed_logs[0].find("Send DS_PING 294B"), std::string::npos);
}

// A required host in unicast mode applies its signing peer's messages, and
// drops what comes from that listed address unsigned, forged or replayed:
// nothing written, no fence check.
TEST_F(AuthCluster, RequiredHostAppliesOnlyValidTrailers) {
  AuthLan lan(names_, {{"required", {kKey1}}, {"sign", {kKey1}}}, true, "stats_interval = 1\n");
  lan.round();
  const std::string v = names_.vdisk(1), n1 = names_.node_text(1);
  ASSERT_EQ(read_file(lan.work(0) + "/VDisk/" + v + "/memberinfo/" + n1 + "/membership_gen_count"),
            "1\n");

  // Host 1's node announcing generation 5 of V: applied, it would run the
  // fence check on host 0.
  WireMessage raise(make_hdr(names_.node(1)), SINGLE_VDISK_PING);
  raise.vdisk_group(make_vde(v, 5), {names_.node(0), names_.node(1)},
                    {addr_number(lan.lan().addr(1))});
  const AuthKey right = key_of(kKey1);
  const AuthKey wrong = key_of("1 " + std::string(64, '3'));
  const uint64_t at = realtime_us();
  const std::vector<std::vector<unsigned char>> hostile = {
      raise.bytes(),                  // unsigned
      signed_with(raise, wrong, at),  // forged: the listed key id, another secret
  };
  const std::map<std::string, std::string> before = view(lan.work(0));
  size_t from = lan.daemon(0).log().size();
  const std::string addr1 = lan.lan().addr(1);
  const int port0 = lan.daemon(0).port();
  NetnsChild sender(lan.lan().ns(1), [&](int report) {
    UdpPeer peer(addr1);
    for (const auto& d : hostile)
      if (!peer.send(d, lan.lan().addr(0), port0)) return 1;
    report_line(report, "port " + std::to_string(peer.port()));
    return 0;
  });
  ASSERT_EQ(sender.wait_exit(10000), 0);
  const std::string port1 = sender.report().substr(5, sender.report().find('\n') - 5);
  // Only the first drop from a source in a period is a warning.
  lan.wait_in_log(0,
                  "warn: controller_thread_loop(): AUTH: dropped unsigned datagram from " + addr1 +
                      ":" + port1 + "\n",
                  from);
  // Both counted in periods that have ended, so the next drop is warned again.
  ASSERT_TRUE(lan.wait_until([&] {
    return auth_totals(lan.daemon(0).log()) == std::vector<unsigned>({1, 1, 0, 0});
  })) << lan.daemon(0).log();
  EXPECT_EQ(text_of(view(lan.work(0))), text_of(before));

  // The same message signed with the right key applies, and runs the check
  // once; sent again it is a duplicate, and an older one a replay.
  from = lan.daemon(0).log().size();
  const std::vector<std::vector<unsigned char>> valid = {
      signed_with(raise, right, at + 1000),
      signed_with(raise, right, at + 1000),
      signed_with(raise, right, at + 500),
  };
  NetnsChild honest(lan.lan().ns(1), [&](int) {
    UdpPeer peer(addr1);
    for (const auto& d : valid)
      if (!peer.send(d, lan.lan().addr(0), port0)) return 1;
    return 0;
  });
  ASSERT_EQ(honest.wait_exit(10000), 0);
  EXPECT_TRUE(lan.wait_until([&] { return lan.fence(0).calls().size() >= 1; }))
      << lan.daemon(0).log();
  lan.wait_in_log(0, "AUTH: dropped replay datagram from " + addr1, from);
  EXPECT_EQ(read_file(lan.work(0) + "/VDisk/" + v + "/memberinfo/" + n1 + "/membership_gen_count"),
            "5\n");
  lan.round();
  EXPECT_EQ(lan.fence(0).calls().size(), 1u);

  // Over all periods: one unsigned, one bad, two replays (the duplicate too).
  EXPECT_TRUE(lan.wait_until([&] {
    return auth_totals(lan.daemon(0).log()) == std::vector<unsigned>({1, 1, 2, 0});
  })) << lan.daemon(0).log();
  // Host 1 (sign) applied host 0's signed messages and dropped nothing.
  EXPECT_FALSE(dropped_any(lan.daemon(1).log())) << lan.daemon(1).log();
  lan.stop();
}

// With trailers required, each node's datagrams apply in the order of their
// trailer times: a PING or SINGLE_VDISK_PING signed before the one that came
// first changes nothing, even at the same generation count (which the stale
// count rule lets through). Here the newer adds a member and a size.
TEST_F(AuthCluster, RequiredHostIgnoresOlderDatagramsThatArriveLater) {
  AuthLan lan(names_, {{"required", {kKey1}}, {"sign", {kKey1}}}, true, "stats_interval = 1\n");
  lan.round();
  const std::string v = names_.vdisk(1), vdisk_dir = lan.work(0) + "/VDisk/" + v;
  const std::string n0 = names_.node_text(0), n1 = names_.node_text(1), n2 = names_.node_text(2);
  ASSERT_EQ(read_file(vdisk_dir + "/membership"), n0 + "\n" + n1 + "\n");
  const AuthKey key = key_of(kKey1);
  const uint32_t fe1 = addr_number(lan.lan().addr(1));
  auto group = [&](uint8_t type, uint64_t sectors, const std::vector<uint32_t>& members) {
    WireMessage m(make_hdr(names_.node(1)), type);
    VDiskEntry vde = make_vde(v, 1);
    vde.sectors = sectors;
    return m.vdisk_group(vde, members, {fe1});
  };
  const std::vector<uint32_t> two = {names_.node(0), names_.node(1)};
  const std::vector<uint32_t> three = {names_.node(0), names_.node(1), names_.node(2)};
  struct Case {
    const char* name;
    uint8_t type;
    uint64_t older_sectors, newer_sectors;
  } cases[] = {{"PING", PING, 2097152, 4194304},
               {"SINGLE_VDISK_PING", SINGLE_VDISK_PING, 4194304, 8388608}};
  uint64_t at = realtime_us();
  unsigned replays = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    at += 10000;
    // Sent in that order, as a delay on the way would deliver them.
    const auto newer = signed_with(group(c.type, c.newer_sectors, three), key, at + 2000);
    const auto older = signed_with(group(c.type, c.older_sectors, two), key, at + 1000);
    ASSERT_GT(lan.send_from(1, 0, {newer}), 0);
    // The list is the entry's last write at an unchanged count: once it is
    // there, the store's picture is complete.
    ASSERT_TRUE(lan.wait_until([&] {
      return read_file(vdisk_dir + "/sectors") == std::to_string(c.newer_sectors) + "\n" &&
             read_file(vdisk_dir + "/membership") == n0 + "\n" + n1 + "\n" + n2 + "\n";
    })) << lan.daemon(0).log();
    const auto before = view(lan.work(0));
    ASSERT_GT(lan.send_from(1, 0, {older}), 0);
    replays++;
    ASSERT_TRUE(lan.wait_until([&] { return auth_totals(lan.daemon(0).log())[2] == replays; }))
        << lan.daemon(0).log();
    EXPECT_EQ(text_of(view(lan.work(0))), text_of(before));
  }
  EXPECT_EQ(lan.fence(0).calls().size(), 0u);
  lan.stop();
}

// A key holder signs, as its own node, a PING that lists host 0's vdisk with
// itself as the only member, then a VDISK_DELETED for it: host 0's local
// node keeps its record, its link and its place in the list, the vdisk stays,
// and the kept membership is warned about and counted. Host 0's next PING
// still lists the vdisk with its node.
TEST_F(AuthCluster, KeyHolderCannotTakeALocalNodesVDisk) {
  AuthLan lan(names_, {{"required", {kKey1}}, {"sign", {kKey1}}}, true, "stats_interval = 1\n");
  lan.round();
  const std::string v = names_.vdisk(1), w0 = lan.work(0);
  const std::string n0 = names_.node_text(0), n1 = names_.node_text(1);
  const std::string record = w0 + "/VDisk/" + v + "/memberinfo/" + n0;
  ASSERT_TRUE(path_exists(record + "/membership_gen_count"));
  const auto own_record = tree_map(record);
  const AuthKey key = key_of(kKey1);
  WireMessage alone(make_hdr(names_.node(1)), PING);
  alone.vdisk_group(make_vde(v, 1), {names_.node(1)}, {addr_number(lan.lan().addr(1))});
  WireMessage gone(make_hdr(names_.node(1)), VDISK_DELETED);
  gone.vdisk_deleted(names_.node(1), v);
  const uint64_t at = realtime_us();
  size_t from = lan.daemon(0).log().size();
  const int port =
      lan.send_from(1, 0, {signed_with(alone, key, at), signed_with(gone, key, at + 1)});
  ASSERT_GT(port, 0);
  lan.wait_in_log(0,
                  "warn: controller_thread_loop(): Kept local node " + n0 + " in VDisk " + v +
                      ": update from node " + n1 + " at " + lan.lan().addr(1) + ":" +
                      std::to_string(port) + " omitted it\n",
                  from);
  lan.wait_in_log(0, "notice: stats(): RX: kept 1 local memberships against remote updates\n",
                  from);
  ASSERT_TRUE(lan.wait_until([&] {
    return !path_exists(w0 + "/VDisk/" + v + "/memberinfo/" + n1);
  })) << lan.daemon(0).log();
  EXPECT_EQ(tree_map(record), own_record);
  EXPECT_TRUE(path_exists(w0 + "/Node/" + n0 + "/vdisks/" + v));
  EXPECT_EQ(read_file(w0 + "/VDisk/" + v + "/membership"), n1 + "\n" + n0 + "\n");

  // Host 1 hears host 0's node announce the vdisk with itself, signed.
  from = lan.daemon(1).log().size();
  lan.round();
  EXPECT_TRUE(path_exists(lan.work(1) + "/VDisk/" + v + "/memberinfo/" + n0));
  EXPECT_FALSE(dropped_any(lan.daemon(1).log().substr(from))) << lan.daemon(1).log();
  lan.stop();
}

// A captured signed datagram buys nothing when sent again: not from another
// listed address, not after the receiver restarted. The replay state is kept
// per node, which the tag covers, and nothing signed before the start counts.
TEST_F(AuthCluster, CapturedDatagramsDoNotReplayFromElsewhereOrAfterARestart) {
  AuthLan lan(names_, {{"required", {kKey1}}, {"sign", {kKey1}}, {"sign", {kKey1}}}, true,
              "stats_interval = 1\n");
  lan.round();
  const std::string v = names_.vdisk(1), n1 = names_.node_text(1);
  const std::string member = lan.work(0) + "/VDisk/" + v + "/memberinfo/" + n1;
  const std::string gen = member + "/membership_gen_count";
  ASSERT_EQ(read_file(gen), "1\n");
  const AuthKey key = key_of(kKey1);
  const std::string addr1 = lan.lan().addr(1), addr2 = lan.lan().addr(2);

  // Node 1 leaving V, as host 1 signs it: applied once, then node 1's next
  // PING, which still lists V, makes it a member again.
  WireMessage leave(make_hdr(names_.node(1)), VDISK_DELETED);
  leave.vdisk_deleted(names_.node(1), v);
  const auto captured_leave = signed_with(leave, key, realtime_us());
  size_t from = lan.daemon(0).log().size();
  ASSERT_GT(lan.send_from(1, 0, {captured_leave}), 0);
  ASSERT_TRUE(lan.wait_until([&] { return !path_exists(member); })) << lan.daemon(0).log();
  lan.round();
  ASSERT_TRUE(path_exists(gen)) << lan.daemon(0).log();

  // Node 1 raising V to generation 5: the fence check runs once.
  WireMessage raise(make_hdr(names_.node(1)), SINGLE_VDISK_PING);
  raise.vdisk_group(make_vde(v, 5), {names_.node(0), names_.node(1)}, {addr_number(addr1)});
  const auto captured_raise = signed_with(raise, key, realtime_us());
  ASSERT_GT(lan.send_from(1, 0, {captured_raise}), 0);
  ASSERT_TRUE(lan.wait_until([&] { return lan.fence(0).calls().size() == 1; }));
  ASSERT_EQ(read_file(gen), "5\n");

  // Both again from host 2's address, which unicast mode lists too.
  const auto before = view(lan.work(0));
  from = lan.daemon(0).log().size();
  const int port2 = lan.send_from(2, 0, {captured_leave, captured_raise});
  ASSERT_GT(port2, 0);
  lan.wait_in_log(0,
                  "warn: controller_thread_loop(): AUTH: dropped replay datagram from " + addr2 +
                      ":" + std::to_string(port2) + "\n",
                  from);
  ASSERT_TRUE(lan.wait_until([&] { return auth_totals(lan.daemon(0).log())[2] == 2; }))
      << lan.daemon(0).log();
  EXPECT_EQ(text_of(view(lan.work(0))), text_of(before));

  // And from host 1 itself once host 0 has restarted, its memory empty.
  const std::string first_run = lan.daemon(0).log();
  ASSERT_TRUE(lan.restart(0)) << lan.daemon(0).log();
  from = lan.daemon(0).log().size();
  const int port1 = lan.send_from(1, 0, {captured_leave, captured_raise});
  ASSERT_GT(port1, 0);
  lan.wait_in_log(0,
                  "warn: controller_thread_loop(): AUTH: dropped replay datagram from " + addr1 +
                      ":" + std::to_string(port1) + "\n",
                  from);
  ASSERT_TRUE(lan.wait_until([&] { return auth_totals(lan.daemon(0).log())[2] == 2; }))
      << lan.daemon(0).log();
  EXPECT_EQ(text_of(view(lan.work(0))), text_of(before));
  EXPECT_EQ(lan.fence(0).calls().size(), 1u);
  // Host 1's genuine traffic is still heard after the restart.
  storeseed(lan.work(1), "node " + n1 + " --freespace 4242");
  lan.round();
  EXPECT_EQ(read_file(lan.work(0) + "/Node/" + n1 + "/freespace"), "4242\n");
  EXPECT_EQ(auth_totals(first_run + lan.daemon(0).log()), std::vector<unsigned>({0, 0, 4, 0}));
  lan.stop();
}

// A node handed over to another host (its clock in step) is heard from there
// at once: its times only rise, whichever host stamps them.
TEST_F(AuthCluster, NodeMovedToAnotherHostIsHeardFromThere) {
  AuthLan lan(names_, {{"required", {kKey1}}, {"sign", {kKey1}}, {"sign", {kKey1}}}, true);
  lan.round();
  const std::string n1 = names_.node_text(1), n2 = names_.node_text(2);
  const std::string node1 = lan.work(0) + "/Node/" + n1;
  ASSERT_EQ(read_file(node1 + "/ipaddr"), lan.lan().addr(1) + "\n");

  // Host 1 lets node 1 go; host 2 takes it with its entry.
  size_t from = lan.daemon(1).log().size();
  lan.daemon(1).write_local_nodes({});
  lan.daemon(1).process().signal(SIGHUP);
  lan.wait_in_log(1, "notice: load_unicast_hosts(): Loading", from);
  storeseed(lan.work(2), "node " + n1 + " --vendor VELMORA --serial SN-moved --freespace 777");
  from = lan.daemon(2).log().size();
  lan.daemon(2).write_local_nodes({n2, n1});
  lan.daemon(2).process().signal(SIGHUP);
  lan.wait_in_log(2, "dump_local_nodes(): [2/2] " + n1, from);
  // Host 1 no longer sends: only host 2 pings.
  lan.daemon(2).process().signal(SIGUSR1);
  EXPECT_TRUE(lan.wait_until([&] {
    return read_file(node1 + "/ipaddr") == lan.lan().addr(2) + "\n" &&
           read_file(node1 + "/freespace") == "777\n";
  })) << lan.daemon(0).log();
  EXPECT_FALSE(dropped_any(lan.daemon(0).log())) << lan.daemon(0).log();
  lan.stop();
}

// Rotation on a cluster that requires trailers, one SIGHUP at a time: add
// the new key everywhere, make it first host by host, remove the old one.
// After every step a changed attribute of every node reaches every store.
TEST_F(AuthCluster, KeyRotationWithSighupLosesNoMessage) {
  AuthLan lan(names_, {{"required", {kKey1}}, {"required", {kKey1}}}, false);
  const std::vector<std::vector<std::vector<std::string>>> steps = {
      {{kKey1}, {kKey1}},
      {{kKey1, kKey2}, {kKey1, kKey2}},
      {{kKey2, kKey1}, {kKey1, kKey2}},
      {{kKey2, kKey1}, {kKey2, kKey1}},
      {{kKey2}, {kKey2}},
  };
  int step = 0;
  for (const auto& keys : steps) {
    for (int i = 0; i < 2; i++) {
      if (step > 0) {
        ASSERT_TRUE(lan.rekey(i, keys[i])) << "step " << step;
      }
      storeseed(lan.work(i), "node " + names_.node_text(i) + " --freespace " +
                                 std::to_string(7000 + 10 * step + i));
    }
    lan.round();
    for (int i = 0; i < 2; i++) {
      const int other = 1 - i;
      EXPECT_EQ(read_file(lan.work(i) + "/Node/" + names_.node_text(other) + "/freespace"),
                std::to_string(7000 + 10 * step + other) + "\n")
          << "step " << step << " host " << i << "\n"
          << lan.daemon(i).log();
    }
    step++;
  }
  for (int i = 0; i < 2; i++) {
    EXPECT_FALSE(dropped_any(lan.daemon(i).log())) << lan.daemon(i).log();
    EXPECT_EQ(lan.complaints(i), std::vector<std::string>()) << "host " << i;
  }
  // A broken file at reload keeps the keys in force, and says so.
  size_t from = lan.daemon(0).log().size();
  write_file(lan.key_path(0), "2 not-a-key\n");
  lan.daemon(0).process().signal(SIGHUP);
  lan.wait_in_log(0,
                  "error: auth_reload_keys(): Malformed key file " + lan.key_path(0) +
                      " line 1; the keys in force stay",
                  from);
  storeseed(lan.work(0), "node " + names_.node_text(0) + " --freespace 9999");
  lan.round();
  EXPECT_EQ(read_file(lan.work(1) + "/Node/" + names_.node_text(0) + "/freespace"), "9999\n");
  lan.stop();
}

}  // namespace
