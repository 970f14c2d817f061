// Three pelld hosts, each in its own network namespace on one LAN, kept in
// step with each other: with a real multicast group, and in unicast mode with
// every host (itself included) listed. Each host's own entries are written by
// the store writer stand-in, as the product's other components would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "daemon.hpp"
#include "daemon_cluster.hpp"
#include "daemon_log.hpp"
#include "monotonic_clock.hpp"
#include "netns.hpp"
#include "netns_lan.hpp"
#include "ports.hpp"
#include "seed_store.hpp"
#include "store_tree.hpp"
#include "temp_dir.hpp"
#include "vdisk_fixture.hpp"

namespace {

namespace fs = std::filesystem;

enum class Mode { kMulticast, kUnicast };

const char* name_of(Mode mode) { return mode == Mode::kMulticast ? "Multicast" : "Unicast"; }

// For gtest's and ctest's test names.
void PrintTo(Mode mode, std::ostream* os) { *os << name_of(mode); }

constexpr int kHosts = 3;

// A store as a map from relative path to what `store_tree` shows for it.
using StoreView = std::map<std::string, std::string>;

// What the view shows for `path`, or "<missing>".
std::string entry(const StoreView& view, const std::string& path) {
  auto it = view.find(path);
  return it == view.end() ? "<missing>" : it->second;
}

std::string text_of(const StoreView& view) {
  std::string out;
  for (const auto& [path, what] : view) out += path + ": " + what + "\n";
  return out;
}

// Takes a store lock file as the product's other components do (created
// exclusively, holding the pid), runs `work` and removes it again.
void with_lock(const std::string& lock_file, const std::function<void()>& work) {
  int fd = -1;
  for (long deadline = now_ms() + 5000; fd < 0; usleep(10000)) {
    fd = open(lock_file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || now_ms() > deadline))
      throw std::runtime_error("cannot take " + lock_file);
  }
  std::string pid = std::to_string(getpid()) + "\n";
  bool written = write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
  close(fd);
  if (written) work();
  unlink(lock_file.c_str());
  if (!written) throw std::runtime_error("cannot write " + lock_file);
}

// The cluster: host 0 holds node N0 with vdisk V (members N0 and N1) and the
// snapshot S of V; host 1 holds node N1 with its member record of V; host 2
// holds node N2 and no vdisk. All three nodes are in datastore D. Every
// member record has a frontend (the member's host address), so every member
// node links to its vdisks in every store. Pings and heartbeats are not
// timed: a test drives each round with SIGUSR1.
class Cluster : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    const std::string why = netns_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    lan_ = std::make_unique<NetnsLan>("cluster", kHosts);
    ASSERT_EQ(lan_->error(), "");
    for (int i = 0; i < kHosts; i++) {
      Host& h = *hosts_.emplace_back(std::make_unique<Host>());
      h.fence = std::make_unique<FenceStandin>(h.dir.path());
      cluster_.add(options(i, h.fence->path()));
      ASSERT_NO_THROW(seed(i));
    }
    ASSERT_TRUE(cluster_.start(*lan_));
  }

  // Every daemon stops in order and leaves no lock behind.
  void TearDown() override {
    cluster_.stop();
    EXPECT_EQ(names_.held_locks(), std::vector<std::string>());
  }

  bool unicast() const { return GetParam() == Mode::kUnicast; }

  const int port_ = kernel_port(SOCK_DGRAM);

  Daemon::Options options(int i, const std::string& fence_check) {
    Daemon::Options o;
    o.unicast = unicast();
    o.interface = lan_->ifname(i);
    // Every host sends to the others on its own port: one port for all.
    o.port = port_;
    o.local_nodes = {node(i)};
    if (unicast()) o.unicast_hosts = lan_->addrs();
    // The hosts share this machine's /tmp, so they also share the lock
    // files of every object: wait for each other rather than give up.
    o.extra_config = "fence_check = " + fence_check +
                     "\nping_interval = 3600\nheartbeat_interval = 3600\nstats_interval = 3600"
                     "\nnode_lock_timeout_ms = 3000\ndatastore_lock_timeout_ms = 3000"
                     "\nvdisk_lock_timeout_ms = 3000\n";
    return o;
  }

  void seed(int i) {
    const std::string w = work(i);
    const std::string k = std::to_string(i);
    // Node 2's size is the address of its backup channel.
    const std::string size = i == 2 ? "--nodestatus 1 --backupchannel 10.9.9.9" : "--size 4096" + k;
    storeseed(w, "node " + node(i) + " --vendor VELMORA --model PELL-" + k + " --serial SN-" +
                     node(i) + " --revision r1." + k + " --hbtl 0:0:" + k + ":1 --freespace 5000" +
                     k + " --utilization 4" + k + " --performance 7 --hostid 10" + k +
                     " --memtotal 16384 --memavail 800" + k + " --curvdisks " + k +
                     " --maxvdisksforctrl 64 --datastore " + ds() + " " + size);
    storeseed(
        w, "datastore " + ds() + " --name pool --sector_size 4096 --replicas 2 --member " + node(i),
        {"--description", "shared pool"});
    if (i < 2)
      storeseed(w,
                "vdisk " + vdisk() + " --node " + node(i) + " --member " + node(0) + " --member " +
                    node(1) +
                    " --name data --sectors 2097152 --replicas 2 --st_mems 2"
                    " --membership_gen_count 1 --numkeys 1" +
                    k + " --seqno 2" + k + " --status 1 --port 3260 --st_mem " + k +
                    " --frontend " + lan_->addr(i),
                {"--description", "db volume"});
    if (i == 0)
      storeseed(w, "vdisk " + snapshot() + " --node " + node(0) + " --snapshot-of " + vdisk() +
                       " --snaptime 26-03-01_12.00.00 --name data-snap --sectors 2097152"
                       " --membership_gen_count 1 --frontend " +
                       lan_->addr(0));
  }

  Daemon& daemon(int i) { return cluster_.daemon(i); }
  FenceStandin& fence(int i) { return *hosts_.at(i)->fence; }
  std::string work(int i) { return daemon(i).work(); }
  std::string node(int i) { return names_.node_text(i); }
  std::string ds() { return names_.ds(0); }
  std::string vdisk() { return names_.vdisk(1); }
  std::string snapshot() { return names_.vdisk(2); }

  // Host i's store without the files that record when and from where the
  // host last heard of a node: `lastping` (the receiver's clock) and
  // `ipaddr` (a mirrored node's source address, checked by expect_ipaddrs).
  StoreView view(int i) {
    StoreView out;
    std::istringstream lines(store_tree(work(i)));
    for (std::string line; std::getline(lines, line);) {
      size_t sep = line.find(": ");
      std::string path = line.substr(0, sep);
      std::string name = path.substr(path.rfind('/') + 1);
      if (name == "lastping" || name == "ipaddr") continue;
      out[path] = line.substr(sep + 2);
    }
    return out;
  }

  // The links that only the daemon makes for the snapshot S when it applies
  // an entry of S: host 0, which holds S alone, never makes them (it never
  // applies its own PING); the other hosts make them from host 0's.
  StoreView snapshot_links() {
    return {{"Datastore/" + ds() + "/vdisks/" + snapshot(), "-> ../../../VDisk/" + snapshot()},
            {"VDisk/" + snapshot() + "/datastore", "-> ../../Datastore/" + ds()},
            {"VDisk/" + vdisk() + "/snapshots/" + snapshot(), "-> ../../../VDisk/" + snapshot()}};
  }

  // Every store holds every node, the datastore and every vdisk, each entry
  // with the same content (the files of the preceding comment aside): a
  // mirrored object is identical to the original that the store writer made
  // on its own host, and to its mirrors on the other hosts. A host does not
  // apply its own datagrams (in unicast mode they come back and are dropped
  // quietly), so host 0 lacks the snapshot links.
  void expect_stores_in_step(bool with_snapshot) {
    StoreView reference = view(1);
    EXPECT_EQ(text_of(view(2)), text_of(reference));
    StoreView own = view(0);
    if (with_snapshot)
      for (const auto& [path, what] : snapshot_links()) own.emplace(path, what);
    EXPECT_EQ(text_of(own), text_of(reference));

    // Not equal by being empty: the reference holds every object.
    for (int i = 0; i < kHosts; i++) {
      EXPECT_EQ(reference.count("Node/" + node(i) + "/serial"), 1u) << i;
      EXPECT_EQ(entry(reference, "Datastore/" + ds() + "/members/" + node(i)),
                "-> ../../../Node/" + node(i));
    }
    EXPECT_EQ(entry(reference, "VDisk/" + vdisk() + "/membership"), node(0) + "\\n" + node(1));
    for (int i = 0; i < 2; i++)
      EXPECT_EQ(entry(reference, "Node/" + node(i) + "/vdisks/" + vdisk()),
                "-> ../../../VDisk/" + vdisk());
    EXPECT_EQ(entry(reference, "Node/" + node(2) + "/backupchannel"), "10.9.9.9");
    EXPECT_EQ(entry(reference, "Node/" + node(2) + "/size"), "0");
    EXPECT_EQ(reference.count("VDisk/" + snapshot() + "/parent"), with_snapshot ? 1u : 0u);
    for (const auto& [path, what] : snapshot_links())
      EXPECT_EQ(entry(reference, path), with_snapshot ? what : "<missing>");
  }

  // A host records each other node's source address, never its own node's.
  void expect_ipaddrs() {
    for (int i = 0; i < kHosts; i++) {
      for (int j = 0; j < kHosts; j++) {
        const std::string file = work(i) + "/Node/" + node(j) + "/ipaddr";
        if (i != j)
          EXPECT_EQ(path_exists(file) ? read_file(file) : "<none>", lan_->addr(j) + "\n")
              << "host " << i << " node " << j;
        else
          EXPECT_FALSE(path_exists(file)) << "host " << i;
      }
    }
  }

  // The descriptors above 2 that host i's daemon passes on to a program it
  // runs ("6,10"): those open without close-on-exec. None may be a socket:
  // those the daemon opened itself are all close-on-exec.
  std::string passed_on_fds(int i) {
    const std::string proc = "/proc/" + std::to_string(daemon(i).process().pid());
    std::map<int, std::string> fds;
    for (const auto& e : fs::directory_iterator(proc + "/fdinfo")) {
      int fd = std::stoi(e.path().filename().string());
      std::string info = read_file(e.path().string());
      size_t at = info.find("flags:");
      if (fd <= 2 || at == std::string::npos) continue;
      long flags = std::stol(info.substr(at + 6), nullptr, 8);
      if (flags & O_CLOEXEC) continue;
      std::error_code ec;
      fds[fd] = fs::read_symlink(proc + "/fd/" + std::to_string(fd), ec).string();
    }
    std::string out;
    for (const auto& [fd, target] : fds) {
      EXPECT_EQ(target.rfind("socket:", 0), std::string::npos) << "host " << i << " fd " << fd;
      out += (out.empty() ? "" : ",") + std::to_string(fd);
    }
    return out;
  }

  // A healthy cluster drops no vdisk as stale and logs no error or warning
  // (contention on the shared lock files is a notice); `expected[i]` lists
  // the ones host i may log.
  void expect_healthy(const std::map<int, std::vector<std::string>>& expected = {}) {
    for (int i = 0; i < kHosts; i++) {
      EXPECT_EQ(daemon(i).count("Stale VDisk"), 0u) << i;
      auto it = expected.find(i);
      EXPECT_EQ(complaints(daemon(i).log()),
                it == expected.end() ? std::vector<std::string>() : it->second)
          << "host " << i;
    }
  }

  // What the component that owns the snapshot S on host 0 does when it
  // deletes it: under each object's lock, S's directory and every link to it.
  // The store writer takes away N0's member record, with it S's directory,
  // and N0's link; the parent's and the datastore's links are removed here.
  void remove_snapshot_on_host0() {
    const std::string w = work(0), s = snapshot();
    storeseed(w, "vdisk-remove " + s + " --node " + node(0));
    with_lock("/tmp/VDISK-" + vdisk(),
              [&] { fs::remove(w + "/VDisk/" + vdisk() + "/snapshots/" + s); });
    with_lock("/tmp/DS-" + ds(), [&] { fs::remove(w + "/Datastore/" + ds() + "/vdisks/" + s); });
  }

  struct Host {
    TempDir dir;
    std::unique_ptr<FenceStandin> fence;
  };
  // Declared first: the lock files go after the daemons.
  TestNames names_;
  std::unique_ptr<NetnsLan> lan_;
  std::vector<std::unique_ptr<Host>> hosts_;
  // Declared last: the daemons go before their fence checks and namespaces.
  DaemonCluster cluster_;
};

TEST_P(Cluster, OneRoundMirrorsEveryHostIntoEveryStore) {
  cluster_.round();
  expect_stores_in_step(true);
  expect_ipaddrs();
  expect_healthy();
  // Every host received the three messages of every other host's node:
  // DS_PING and AUX_PING, and a PING with host 0's two vdisk groups (V with
  // two members and a frontend, S with one of each), host 1's one, host 2's
  // none.
  const std::string ping_len[kHosts] = {"477", "344", "207"};
  for (int i = 0; i < kHosts; i++) {
    for (int j = 0; j < kHosts; j++) {
      if (i == j) continue;
      const std::string from = "recvfrom(" + lan_->addr(j) + ":" + std::to_string(daemon(j).port());
      for (const std::string& len : {std::string("294"), std::string("236"), ping_len[j]})
        EXPECT_NE(daemon(i).log().find(from + "): " + len + "\n"), std::string::npos)
            << "host " << i << " from " << j << " " << len;
    }
  }
}

TEST_P(Cluster, RaisedGenerationRunsTheFenceCheckOnceOnEveryOtherHost) {
  cluster_.round();
  // Host 0's member record of V reports generation 2 (its own highest count
  // rises with it), and the host announces the vdisk at once.
  storeseed(work(0), "vdisk " + vdisk() + " --node " + node(0) + " --membership_gen_count 2");
  ASSERT_TRUE(send_ctrl_in(lan_->ns(0), daemon(0).ctrl_port(),
                           "single_vdisk_ping " + node(0) + " " + vdisk() + "\n"));
  EXPECT_TRUE(cluster_.wait_until([&] {
    return fence(1).calls().size() + fence(2).calls().size() >= 2;
  })) << daemon(1).log()
      << daemon(2).log();
  // Another whole round runs no further check: the counts are equal now.
  cluster_.round();
  // Called with an empty environment and none of the daemon's descriptors,
  // not even those the daemon itself was started with (passed_on_fds checks
  // that the daemon's own are no sockets), with default signal handling, in a
  // process group of its own.
  EXPECT_EQ(fence(0).calls(), std::vector<std::string>());
  for (int i = 1; i < kHosts; i++) {
    (void)passed_on_fds(i);
    EXPECT_EQ(fence(i).calls(), std::vector<std::string>({"uuid=" + vdisk() + " member=" + node(0) +
                                                          " env= fds= sigblk=0000000000000000 "
                                                          "sigign=0000000000000000 pgrp=own"}));
  }
  for (int i = 0; i < kHosts; i++) {
    const std::string v = work(i) + "/VDisk/" + vdisk();
    EXPECT_EQ(read_file(v + "/highest_gen_count"), "2\n") << i;
    EXPECT_EQ(read_file(v + "/memberinfo/" + node(0) + "/membership_gen_count"), "2\n") << i;
  }
  expect_stores_in_step(true);
  expect_healthy();
}

TEST_P(Cluster, DeletedVDiskDisappearsFromEveryStore) {
  cluster_.round();
  remove_snapshot_on_host0();
  ASSERT_TRUE(send_ctrl_in(lan_->ns(0), daemon(0).ctrl_port(),
                           "vdisk_deleted " + node(0) + " " + snapshot() + "\n"));
  EXPECT_TRUE(cluster_.wait_until([&] {
    return !path_exists(work(1) + "/VDisk/" + snapshot()) &&
           !path_exists(work(2) + "/VDisk/" + snapshot());
  })) << daemon(1).log();
  // The next round neither brings it back nor finds anything stale.
  cluster_.round();
  for (int i = 0; i < kHosts; i++)
    EXPECT_EQ(store_tree(work(i)).find(snapshot()), std::string::npos) << "host " << i << "\n"
                                                                       << store_tree(work(i));
  expect_stores_in_step(false);
  expect_healthy();
  for (int i = 1; i < kHosts; i++)
    EXPECT_EQ(daemon(i).count("info: VDiskGone(): Delete VDisk " + snapshot() + "\n"), 1u) << i;
}

INSTANTIATE_TEST_SUITE_P(Modes, Cluster, ::testing::Values(Mode::kMulticast, Mode::kUnicast),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                           return std::string(name_of(info.param));
                         });

}  // namespace
