// pellctl against real daemons: after a round of pings between three hosts
// in network namespaces, every host's `pellctl show --json` agrees with what
// the hosts' own entries were seeded with, and the store is clean; the
// control commands sent through pellctl make a daemon send exactly what the
// raw control lines make it send.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "daemon.hpp"
#include "daemon_cluster.hpp"
#include "netns.hpp"
#include "netns_lan.hpp"
#include "ports.hpp"
#include "process.hpp"
#include "seed_store.hpp"
#include "udp_peer.hpp"

namespace {

using nlohmann::json;
using Datagrams = std::vector<std::vector<unsigned char>>;

constexpr int kHosts = 3;

RunResult pellctl(const std::string& config, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {PELLCTL_BIN, "-C", config};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv);
}

// Three hosts on one multicast LAN. Host i holds node N<i> in datastore D;
// hosts 0 and 1 each hold their node's member record of vdisk V (members N0
// and N1, a frontend each).
class PellctlCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = netns_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    lan_ = std::make_unique<NetnsLan>("pellctl", kHosts);
    ASSERT_EQ(lan_->error(), "");
    // Every host sends to the others on its own port: one port for all.
    const int port = kernel_port(SOCK_DGRAM);
    for (int i = 0; i < kHosts; i++) {
      Daemon::Options o;
      o.unicast = false;
      o.interface = lan_->ifname(i);
      o.port = port;
      o.local_nodes = {node(i)};
      o.extra_config =
          "fence_check = /bin/true\nping_interval = 3600\nheartbeat_interval = 3600\n"
          "stats_interval = 3600\nnode_lock_timeout_ms = 3000\ndatastore_lock_timeout_ms = 3000\n"
          "vdisk_lock_timeout_ms = 3000\n";
      cluster_.add(o);
      ASSERT_NO_THROW(seed(i));
    }
    ASSERT_TRUE(cluster_.start(*lan_));
  }

  void TearDown() override { cluster_.stop(); }

  void seed(int i) {
    const std::string w = daemon(i).work(), k = std::to_string(i);
    storeseed(w,
              "node " + node(i) + " --vendor VELMORA --model PELL-" + k + " --datastore " + ds());
    storeseed(w, "datastore " + ds() + " --name pool --replicas 2 --member " + node(i));
    if (i < 2)
      storeseed(w, "vdisk " + vdisk() + " --node " + node(i) + " --member " + node(0) +
                       " --member " + node(1) +
                       " --name data --sectors 2097152 --membership_gen_count 1 --seqno 2" + k +
                       " --status 1 --frontend " + lan_->addr(i));
  }

  Daemon& daemon(int i) { return cluster_.daemon(i); }
  std::string node(int i) { return names_.node_text(i); }
  unsigned long long node_id(int i) { return names_.node(i); }
  std::string ds() { return names_.ds(0); }
  std::string vdisk() { return names_.vdisk(1); }

  TestNames names_;  // first: the lock files go after the daemons
  std::unique_ptr<NetnsLan> lan_;
  DaemonCluster cluster_;  // last: the daemons go before their namespaces
};

TEST_F(PellctlCluster, ShowOnEveryHostAgreesWithTheSeed) {
  cluster_.round();
  for (int i = 0; i < kHosts; i++) {
    SCOPED_TRACE("host " + std::to_string(i));
    RunResult r = pellctl(daemon(i).config_path(), {"show", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    json doc = json::parse(r.out);
    EXPECT_EQ(doc["work_directory"], daemon(i).work());

    ASSERT_EQ(doc["nodes"].size(), 3u) << r.out;
    for (int j = 0; j < kHosts; j++) {
      json n = doc["nodes"][j];
      EXPECT_EQ(n["id"], node_id(j));
      EXPECT_EQ(n["state"], i == j ? "local" : "alive");
      EXPECT_EQ(n["version"], "v1.8");
      EXPECT_EQ(n["datastore"], ds());
      EXPECT_EQ(n["busy"], false);
      EXPECT_EQ(n["files"], json::object());
      // A host records the source address of every other node.
      EXPECT_EQ(n["address"], i == j ? json(nullptr) : json(lan_->addr(j)));
      EXPECT_EQ(n["vdisks"], j < 2 ? json::array({vdisk()}) : json::array());
    }

    ASSERT_EQ(doc["datastores"].size(), 1u);
    json d = doc["datastores"][0];
    EXPECT_EQ(d["uuid"], ds());
    EXPECT_EQ(d["name"], "pool");
    EXPECT_EQ(d["replicas"], 2);
    EXPECT_EQ(d["members"], json::array({node_id(0), node_id(1), node_id(2)}));

    ASSERT_EQ(doc["vdisks"].size(), 1u);
    json v = doc["vdisks"][0];
    EXPECT_EQ(v["uuid"], vdisk());
    EXPECT_EQ(v["name"], "data");
    EXPECT_EQ(v["sectors"], 2097152);
    EXPECT_EQ(v["highest_gen_count"], 1);
    EXPECT_EQ(v["snapshot"], false);
    EXPECT_EQ(v["membership"], json::array({node_id(0), node_id(1)}));
    ASSERT_EQ(v["members"].size(), 2u) << v.dump();
    for (int j = 0; j < 2; j++) {
      json m = v["members"][j];
      EXPECT_EQ(m["node"], node_id(j));
      EXPECT_EQ(m["node_state"], i == j ? "local" : "alive");
      EXPECT_EQ(m["membership_gen_count"], 1);
      EXPECT_EQ(m["seqno"], 20 + j);
      EXPECT_EQ(m["status"], 1);
      EXPECT_EQ(m["frontends"], json::array({lan_->addr(j)}));
    }

    // What the daemons made of the seeded entries is a clean store.
    r = pellctl(daemon(i).config_path(), {"check"});
    EXPECT_EQ(r.out, "0 problems\n");
    EXPECT_EQ(r.status, 0);
  }
}

// One daemon on the loopback whose one unicast peer is the test's socket.
class PellctlControl : public ::testing::Test {
 protected:
  static Daemon::Options options(const std::string& local) {
    Daemon::Options o;
    o.unicast_hosts = {"127.0.0.2"};
    o.local_nodes = {local};
    o.extra_config =
        "fence_check = /bin/true\nping_interval = 3600\nheartbeat_interval = 3600\n"
        "stats_interval = 3600\n";
    return o;
  }

  PellctlControl() : daemon_(options(names_.node_text(1))), peer_("127.0.0.2", daemon_.port()) {}

  void SetUp() override {
    const std::string w = daemon_.work(), n = names_.node_text(1);
    ASSERT_NO_THROW(storeseed(w, "node " + n + " --vendor VELMORA --datastore " + names_.ds(1)));
    ASSERT_NO_THROW(storeseed(w, "datastore " + names_.ds(1) + " --name pool --member " + n));
    ASSERT_NO_THROW(storeseed(w, "vdisk " + names_.vdisk(1) + " --node " + n +
                                     " --name data --sectors 64 --frontend 10.0.0.1"));
    ASSERT_TRUE(daemon_.start()) << daemon_.log();
    ASSERT_TRUE(daemon_.wait_for("Send PING ")) << daemon_.log();
    peer_.receive_all(300);  // the first pings
  }

  void TearDown() override {
    if (!stopped_ && !HasFatalFailure()) {
      EXPECT_EQ(daemon_.stop(), 0) << daemon_.log();
    }
  }

  TestNames names_;
  Daemon daemon_;
  UdpPeer peer_;
  bool stopped_ = false;
};

TEST_F(PellctlControl, CommandsSendWhatTheRawLinesSend) {
  const std::string n = names_.node_text(1), v = names_.vdisk(1);
  struct Case {
    std::vector<std::string> args;
    std::string line;
    size_t messages;
  };
  const std::vector<Case> cases = {
      {{"ds-ping", n}, "ds_ping " + n + "\n", 1},
      {{"single-vdisk-ping", n, v}, "single_vdisk_ping " + n + " " + v + "\n", 2},
      {{"vdisk-deleted", n, v}, "vdisk_deleted " + n + " " + v + "\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(send_ctrl(daemon_.ctrl_port(), c.line));
    Datagrams raw = peer_.receive_all(500);
    RunResult r = pellctl(daemon_.config_path(), c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    Datagrams through = peer_.receive_all(500);
    EXPECT_EQ(raw.size(), c.messages) << daemon_.log();
    EXPECT_EQ(through, raw);
  }
  // No daemon listening: a clear failure.
  stopped_ = true;
  ASSERT_EQ(daemon_.stop(), 0);
  RunResult r = pellctl(daemon_.config_path(), {"ds-ping", n});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pellctl: cannot reach the pelld control port 127.0.0.1:" +
                       std::to_string(daemon_.ctrl_port()) +
                       ": Connection refused (is pelld running?)\n");
}

}  // namespace
