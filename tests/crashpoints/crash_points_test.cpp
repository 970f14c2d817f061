// A crash between two store writes must never leave the store in a state
// that the next round cannot heal. A daemon runs with a preloaded shim that
// kills it (SIGKILL) at the N-th call that changes the store, while a peer
// host's two nodes announce a create round and an update round (a datastore,
// vdisks with members and a snapshot, a generation that rises, a vdisk that
// goes). It is restarted on its old /tmp and store and hears the update
// round once more: its store must then equal a clean run's, pass pellctl
// check, and no lock may be left.
//
// By default every k-th crash point is tried (some 40 runs); with
// PELLD_CRASH_POINTS=all every one (scripts/crashpoints), with
// PELLD_CRASH_POINTS=<n> only the n-th, with <n>- every one from the n-th.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "daemon.hpp"
#include "process.hpp"
#include "store_tree.hpp"
#include "temp_dir.hpp"
#include "udp_peer.hpp"
#include "wire_message.hpp"

namespace {

using Datagram = std::vector<unsigned char>;
using Round = std::vector<Datagram>;

constexpr const char* kPeer = "127.0.0.1";

uint32_t id_of(int k) { return static_cast<uint32_t>(getpid()) * 100u + static_cast<uint32_t>(k); }
std::string uuid_of(const std::string& prefix, int k) {
  return prefix + std::to_string(getpid()) + "x" + std::to_string(k);
}

// The peer's nodes B1 and B2 in datastore D; the daemon's own node M, which
// only marks the end of each datagram's handling (its heartbeats are dropped
// without a trace).
const uint32_t kB1 = id_of(1), kB2 = id_of(2), kM = id_of(3);
const std::string D = uuid_of("ds", 1), V1 = uuid_of("vd", 1), V2 = uuid_of("vd", 2),
                  S1 = uuid_of("vd", 3);
const uint32_t kFe1 = addr_number("10.0.0.1"), kFe2 = addr_number("10.0.0.2");

Round create_round() {
  return {
      WireMessage(make_hdr(kB1), DS_PING).record(make_dse(D)).bytes(),
      WireMessage(make_hdr(kB2), DS_PING).record(make_dse(D)).bytes(),
      WireMessage(make_hdr(kB1), PING)
          .vdisk_group(make_vde(V1, 1), {kB1, kB2}, {kFe1})
          .vdisk_group(make_snapshot_vde(S1, V1, 1), {kB1}, {})
          .bytes(),
      WireMessage(make_hdr(kB2), PING)
          .vdisk_group(make_vde(V1, 1), {kB1, kB2}, {kFe2})
          .vdisk_group(make_vde(V2, 1), {kB2}, {kFe2})
          .bytes(),
  };
}

// V1's generation rises (a fence check), V2 is no longer announced (B2 was
// its only member: it goes).
Round update_round() {
  return {
      WireMessage(make_hdr(kB1), DS_PING).record(make_dse(D)).bytes(),
      WireMessage(make_hdr(kB2), DS_PING).record(make_dse(D)).bytes(),
      WireMessage(make_hdr(kB1), PING)
          .vdisk_group(make_vde(V1, 2), {kB1, kB2}, {kFe1})
          .vdisk_group(make_snapshot_vde(S1, V1, 1), {kB1}, {})
          .bytes(),
      WireMessage(make_hdr(kB2), PING).vdisk_group(make_vde(V1, 2), {kB1, kB2}, {kFe2}).bytes(),
  };
}

std::vector<std::string> lock_files() {
  std::vector<std::string> out;
  for (const std::string& name : {"/tmp/NODE-" + std::to_string(kB1),
                                  "/tmp/NODE-" + std::to_string(kB2),
                                  "/tmp/NODE-" + std::to_string(kM), "/tmp/DS-" + D,
                                  "/tmp/VDISK-" + V1, "/tmp/VDISK-" + V2, "/tmp/VDISK-" + S1})
    if (path_exists(name)) out.push_back(name);
  return out;
}

// The store, one entry a line, with the receiver's clock masked.
std::string store_text(const std::string& work) {
  std::string out;
  const std::string tree = store_tree(work);
  size_t at = 0;
  for (size_t nl; (nl = tree.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string line = tree.substr(at, nl - at);
    size_t t = line.find("/lastping: ");
    if (t != std::string::npos) line = line.substr(0, t) + "/lastping: <time>";
    out += line + "\n";
  }
  return out;
}

// One receiving host: the daemon under the shim, the peer that plays the
// other host, and the marker that follows every datagram.
class Host {
 public:
  Host() : daemon_(options()) {}
  ~Host() {
    if (running_) (void)daemon_.stop();
  }

  // Starts the daemon; it is killed at its `crash_at`-th store call (0:
  // never, and the count is written at exit).
  bool start(long crash_at) {
    running_ = daemon_.start({"/usr/bin/env", std::string("LD_PRELOAD=") + CRASH_AT_LIB,
                              "CRASH_AT=" + std::to_string(crash_at),
                              "CRASH_WORK_DIR=" + daemon_.work(), "CRASH_COUNT_FILE=" + count_file(),
                              "ASAN_OPTIONS=" + asan_options()});
    markers_ = 0;
    return running_;
  }

  // Sends the round datagram by datagram, each handled before the next;
  // false as soon as the daemon has died.
  bool deliver(const Round& round) {
    for (const Datagram& d : round) {
      if (!peer_.send(d, kPeer, daemon_.port()) || !marker_.send(marker(), kPeer, daemon_.port()))
        return false;
      if (!wait_marker(++markers_)) return false;
    }
    return true;
  }

  // After a kill: reaped, so that it can start again.
  bool died() { return daemon_.process().wait_exit(10000) == 128 + SIGKILL; }
  int stop() {
    running_ = false;
    return daemon_.stop();
  }
  Daemon& daemon() { return daemon_; }
  long count() const { return std::atol(read_file(count_file()).c_str()); }

 private:
  static Daemon::Options options() {
    Daemon::Options o;
    o.unicast_hosts = {kPeer};
    o.local_nodes = {std::to_string(kM)};
    o.extra_config = "fence_check = /bin/true\nping_interval = 3600\nheartbeat_interval = 3600\n"
                     "stats_interval = 3600\n";
    return o;
  }
  static std::string asan_options() {
    const char* asan = getenv("ASAN_OPTIONS");
    return std::string(asan != nullptr ? asan : "") +
           (asan != nullptr && *asan != '\0' ? ":" : "") + "verify_asan_link_order=0";
  }
  std::string count_file() const { return daemon_.dir() + "/store-calls"; }
  static Datagram marker() { return WireMessage(make_hdr(kM), HEARTBEAT).bytes(); }

  bool wait_marker(size_t n) {
    const std::string line =
        "recvfrom(127.0.0.1:" + std::to_string(marker_.port()) + "): 207\n";
    for (int waited = 0; waited < 20000; waited += 5) {
      if (daemon_.count(line) >= n) return true;
      if (daemon_.process().wait_exit(5) >= 0) {
        running_ = false;
        return false;
      }
    }
    ADD_FAILURE() << "no marker " << n << "\n" << daemon_.log();
    return false;
  }

  Daemon daemon_;
  UdpPeer peer_{kPeer};
  UdpPeer marker_{kPeer};
  size_t markers_ = 0;
  bool running_ = false;
};

// Which crash points to try among 1..total: every k-th, all of them, or the
// one named (to look into a failure).
std::vector<long> points(long total) {
  const std::string which = getenv("PELLD_CRASH_POINTS") != nullptr ? getenv("PELLD_CRASH_POINTS") : "";
  const bool from = !which.empty() && which.back() == '-';
  if (!which.empty() && which != "all" && !from) return {std::atol(which.c_str())};
  const long step = which == "all" || from ? 1 : std::max(1L, total / 40);
  std::vector<long> out;
  for (long n = from ? std::atol(which.c_str()) : 1; n <= total; n += step) out.push_back(n);
  if (out.empty() || out.back() != total) out.push_back(total);
  return out;
}

RunResult pellctl_check(const std::string& work) {
  return run_program({PELLCTL_BIN, "-w", work, "check"});
}

TEST(CrashPoints, EveryCrashIsHealedByTheNextRound) {
  // The clean run: its store, and how many store calls the two rounds make.
  Host clean;
  ASSERT_TRUE(clean.start(0)) << clean.daemon().log();
  ASSERT_TRUE(clean.deliver(create_round()));
  ASSERT_TRUE(clean.deliver(update_round()));
  const std::string expected = store_text(clean.daemon().work());
  ASSERT_EQ(clean.stop(), 0) << clean.daemon().log();
  const long total = clean.count();
  ASSERT_GT(total, 50) << "the shim saw too few store calls";
  // Not equal by being empty: the rounds left their mark.
  ASSERT_NE(expected.find("VDisk/" + S1 + "/parent: " + V1), std::string::npos) << expected;
  ASSERT_NE(expected.find("membership_gen_count: 2"), std::string::npos) << expected;
  ASSERT_EQ(expected.find("VDisk/" + V2 + ":"), std::string::npos) << expected;
  EXPECT_EQ(pellctl_check(clean.daemon().work()).out, "0 problems\n");

  const std::vector<long> tried = points(total);
  size_t crashed = 0;
  for (long n : tried) {
    SCOPED_TRACE("crash at store call " + std::to_string(n) + " of " + std::to_string(total));
    Host host;
    // The first store calls come before the loop is up.
    bool lived = host.start(n) && host.deliver(create_round()) && host.deliver(update_round());
    ASSERT_FALSE(lived) << "the daemon was not killed";
    ASSERT_TRUE(host.died()) << host.daemon().log();
    crashed++;
    ASSERT_TRUE(host.start(0)) << host.daemon().log();
    ASSERT_TRUE(host.deliver(update_round())) << host.daemon().log();
    EXPECT_EQ(store_text(host.daemon().work()), expected) << host.daemon().log();
    RunResult check = pellctl_check(host.daemon().work());
    EXPECT_EQ(check.out, "0 problems\n") << check.err;
    EXPECT_EQ(host.stop(), 0) << host.daemon().log();
    EXPECT_EQ(lock_files(), std::vector<std::string>());
    if (HasFailure()) break;  // the first failing point says enough
  }
  EXPECT_EQ(crashed, tried.size());
  printf("crash points tried: %zu of %ld\n", crashed, total);
}

}  // namespace
