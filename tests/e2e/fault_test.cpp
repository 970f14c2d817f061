// The real daemon under faults: a fence check that never ends, a work
// directory that fills up, and a lock file left by a holder that died.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "daemon.hpp"
#include "daemon_log.hpp"
#include "process.hpp"
#include "seed_store.hpp"
#include "small_fs.hpp"
#include "temp_dir.hpp"
#include "udp_peer.hpp"
#include "wire_message.hpp"

namespace {

constexpr const char* kListed = "127.0.0.1";
constexpr const char* kUnlisted = "127.0.0.2";
// Where a daemon with a local node sends its pings.
constexpr const char* kPingTaker = "127.0.0.3";

// A daemon that takes datagrams from 127.0.0.1 only and, unless it is given
// one, has no local node, with `extra` settings. Ids and uuids derive from
// the test's pid; their lock files are removed at the end.
class Faults : public ::testing::Test {
 protected:
  ~Faults() override {
    for (const std::string& f : lock_files_) unlink(f.c_str());
  }

  void make_daemon(const std::string& extra, const std::string& local_node = "") {
    Daemon::Options o;
    o.unicast_hosts = {kListed};
    if (!local_node.empty()) {
      o.local_nodes = {local_node};
      o.unicast_hosts.push_back(kPingTaker);
    }
    o.extra_config =
        "ping_interval = 3600\nheartbeat_interval = 3600\nstats_interval = 3600\n" + extra;
    daemon_ = std::make_unique<Daemon>(o);
  }

  uint32_t node(uint32_t k = 1) {
    uint32_t id = static_cast<uint32_t>(getpid()) * 100u + k;
    lock_files_.push_back("/tmp/NODE-" + std::to_string(id));
    return id;
  }
  std::string uuid(const std::string& prefix, const std::string& lock) {
    std::string u = prefix + std::to_string(getpid()) + "x1";
    lock_files_.push_back(lock + u);
    return u;
  }

  // Sends `msg` and waits until the daemon has handled it: a datagram from an
  // unlisted host follows, and the daemon takes them in order.
  void deliver(const WireMessage& msg) {
    EXPECT_TRUE(peer_.send(msg.bytes(), kListed, daemon_->port()));
    EXPECT_TRUE(marker_.send({0}, kListed, daemon_->port()));
    const std::string done = "Dropped datagram from unlisted host " + std::string(kUnlisted) + ":" +
                             std::to_string(marker_.port());
    ++markers_;
    for (int waited = 0; daemon_->count(done) < markers_; waited += 10) {
      ASSERT_LT(waited, 10000) << daemon_->log();
      usleep(10000);
    }
  }

  std::unique_ptr<Daemon> daemon_;
  UdpPeer peer_{kListed};
  UdpPeer marker_{kUnlisted};
  std::vector<std::string> lock_files_;
  size_t markers_ = 0;
};

WireMessage ping(uint32_t n, const std::string& vdisk, uint16_t count) {
  return WireMessage(make_hdr(n), PING).vdisk_group(make_vde(vdisk, count), {n}, {});
}

// A fence check that never ends, with no time limit, stops the daemon's
// loop: pellctl status says it does not respond once its metrics file is 3
// intervals old. SIGTERM then kills the check and the daemon stops as usual.
TEST_F(Faults, StopDuringAFenceCheckThatNeverEnds) {
  TempDir bin;
  const std::string program = bin / "fence-check";
  ASSERT_EQ(symlink((std::string(TOOLS_DIR) + "/fence_standin").c_str(), program.c_str()), 0);
  write_file(program + ".conf", "log=" + (bin / "calls") + "\nsleep_ms=600000\n");
  make_daemon("fence_check = " + program + "\nmetrics_file = " + (bin / "pelld.prom") +
              "\nmetrics_interval = 1\n");
  ASSERT_TRUE(daemon_->start()) << daemon_->log();
  const uint32_t n = node();
  const std::string v = uuid("vd", "/tmp/VDISK-");

  deliver(ping(n, v, 1));
  ASSERT_TRUE(peer_.send(ping(n, v, 2).bytes(), kListed, daemon_->port()));
  ASSERT_TRUE(daemon_->wait_for("Quorumgate(): Call " + program)) << daemon_->log();
  // The check is running once it has recorded its call.
  for (int i = 0; i < 500 && read_file(bin / "calls").find("uuid=" + v) != 0; i++) usleep(10000);
  EXPECT_EQ(read_file(bin / "calls").find("uuid=" + v), 0u);
  sleep(5);  // past 3 x metrics_interval, in the whole seconds the file has
  RunResult status = run_program({PELLCTL_BIN, "-C", daemon_->config_path(), "status"});
  EXPECT_EQ(status.status, 4) << status.out << status.err;
  EXPECT_EQ(status.out.rfind("pelld: not responding\n", 0), 0u) << status.out;
  EXPECT_EQ(daemon_->stop(), 0) << daemon_->log();
  EXPECT_EQ(
      daemon_->count("warn: Quorumgate(): Fence check " + v + " ended: the daemon is stopping"), 1u)
      << daemon_->log();
}

// A lock file left by a process that died: the daemon removes it and applies
// the entry, instead of timing out on that vdisk for ever.
TEST_F(Faults, StaleVDiskLockIsTakenOver) {
  make_daemon("fence_check = /bin/true\n");
  ASSERT_TRUE(daemon_->start()) << daemon_->log();
  const uint32_t n = node();
  const std::string v = uuid("vd", "/tmp/VDISK-");
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  write_file("/tmp/VDISK-" + v, std::to_string(dead) + "\n");

  deliver(ping(n, v, 1));
  EXPECT_EQ(daemon_->count("notice: PathLock(): Removed stale lock /tmp/VDISK-" + v +
                           " of process " + std::to_string(dead)),
            1u)
      << daemon_->log();
  EXPECT_EQ(daemon_->count("Timed out locking"), 0u);
  EXPECT_TRUE(path_exists(daemon_->work() + "/VDisk/" + v + "/highest_gen_count"));
  EXPECT_FALSE(path_exists("/tmp/VDISK-" + v));
  EXPECT_EQ(daemon_->stop(), 0) << daemon_->log();
}

// Whether a PING of node `id` reaches `peer` within a few seconds (a forced
// round goes out at the latest a second after the signal).
bool ping_arrives(UdpPeer& peer, uint32_t id) {
  for (int i = 0; i < 20; i++) {
    std::optional<std::vector<unsigned char>> d = peer.receive(5000);
    if (!d) return false;
    Hdr hdr = {};
    if (d->size() < sizeof(hdr)) continue;
    memcpy(&hdr, d->data(), sizeof(hdr));
    if ((*d)[2] == PING && hdr.uid == id) return true;
  }
  return false;
}

// The work directory on a small file system that fills up: the updates fail
// with their errors, a vdisk whose creation could not write its count is
// removed again, the daemon goes on taking datagrams and pinging for its
// local node, and once there is room the same message is applied. Root only:
// it mounts a tmpfs, in this test process's own mount namespace, which the
// daemon shares.
TEST_F(Faults, FullWorkDirectoryRecoversWhenSpaceIsBack) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
  const uint32_t local = node(2);
  TempDir textfile;
  const std::string metrics = textfile / "pelld.prom";
  make_daemon("fence_check = /bin/true\nmetrics_file = " + metrics + "\nmetrics_interval = 1\n",
              std::to_string(local));
  const std::string work = daemon_->work();
  ASSERT_EQ(mkdir(work.c_str(), 0777), 0);
  ASSERT_EQ(mount("tmpfs", work.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
  ASSERT_NO_THROW(storeseed(work, "node " + std::to_string(local)));
  UdpPeer ping_taker(kPingTaker, daemon_->port());
  ASSERT_TRUE(daemon_->start()) << daemon_->log();
  EXPECT_TRUE(ping_arrives(ping_taker, local)) << daemon_->log();
  const uint32_t n = node();
  const std::string v0 = uuid("vd", "/tmp/VDISK-"), v = "vd" + std::to_string(getpid()) + "x2";
  lock_files_.push_back("/tmp/VDISK-" + v);
  const WireMessage both = WireMessage(make_hdr(n), PING)
                               .vdisk_group(make_vde(v0, 1), {n}, {})
                               .vdisk_group(make_vde(v, 1), {n}, {});
  deliver(ping(n, v0, 1));
  ASSERT_TRUE(path_exists(work + "/VDisk/" + v0 + "/highest_gen_count")) << daemon_->log();

  const std::string filler = work + "/filler";
  fill_file_system(filler);
  ASSERT_TRUE(path_exists(filler));
  deliver(both);
  EXPECT_GT(daemon_->count("No space left on device"), 0u) << daemon_->log();
  // Each failed store write is followed by a line naming the file it was for.
  const std::vector<std::string> lines = log_lines(daemon_->log());
  size_t failed_writes = 0;
  for (size_t i = 0; i < lines.size(); i++) {
    if (!lines[i].starts_with("error: buf_tx(): write(")) continue;
    failed_writes++;
    ASSERT_LT(i + 1, lines.size());
    EXPECT_TRUE(lines[i + 1].starts_with("error: ") &&
                lines[i + 1].find("(): Failed to write " + work + "/") != std::string::npos)
        << lines[i] << "\n"
        << lines[i + 1];
  }
  EXPECT_GT(failed_writes, 0u) << daemon_->log();
  // One count per file that could not be written.
  const std::string counted =
      "\npelld_store_write_errors_total " + std::to_string(failed_writes) + "\n";
  bool shown = false;
  for (int i = 0; i < 50 && !shown; i++, usleep(100000))
    shown = path_exists(metrics) && read_file(metrics).find(counted) != std::string::npos;
  EXPECT_TRUE(shown) << (path_exists(metrics) ? read_file(metrics) : "no metrics file");
  EXPECT_EQ(daemon_->count("notice: VDiskCreate(): Removed incomplete VDisk " + work + "/VDisk/" +
                           v + "\n"),
            1u)
      << daemon_->log();
  EXPECT_FALSE(path_exists(work + "/VDisk/" + v));
  daemon_->process().signal(SIGUSR1);
  EXPECT_TRUE(ping_arrives(ping_taker, local)) << "no ping while the disk is full\n"
                                               << daemon_->log();

  unlink(filler.c_str());
  deliver(both);
  EXPECT_EQ(read_file(work + "/VDisk/" + v + "/highest_gen_count"), "1\n") << daemon_->log();
  EXPECT_EQ(read_file(work + "/VDisk/" + v + "/membership"), std::to_string(n) + "\n");
  EXPECT_EQ(read_file(work + "/VDisk/" + v0 + "/membership"), std::to_string(n) + "\n");
  EXPECT_EQ(daemon_->stop(), 0) << daemon_->log();
  umount2(work.c_str(), MNT_DETACH);
}

}  // namespace
