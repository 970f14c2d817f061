// A flood of datagrams that the loop drops (an unlisted source, a bad tag,
// broken framing) must not keep a control command waiting: the control port
// has its turn on every pass, whatever the datagram of that pass came to.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "auth.hpp"
#include "ctrl_client.hpp"
#include "daemon.hpp"
#include "process.hpp"
#include "temp_dir.hpp"
#include "udp_peer.hpp"
#include "wire_message.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr const char* kPeer = "127.0.0.2";      // the test's socket on the daemon's port
constexpr const char* kListed = "127.0.0.4";    // a listed host the flood comes from
constexpr const char* kUnlisted = "127.0.0.3";  // a host no list names
constexpr uint32_t kKeyId = 7;
const std::string kKeyLine = "7 " + std::string(64, 'a');
const std::string kStoreseed = TOOLS_DIR "/storeseed";

// Four senders outrun the one loop, so that its socket never runs dry while
// they send. They stop by themselves after kFloodLimit.
constexpr int kSenders = 4;
constexpr auto kFloodLimit = std::chrono::seconds(20);

const uint32_t kM = static_cast<uint32_t>(getpid()) * 100u + 1u;
const std::string M = std::to_string(kM);
const uint32_t kForger = kM + 1;

bool is_ds_ping_of(const Bytes& d, uint32_t id) {
  if (d.size() < sizeof(Hdr)) return false;
  Hdr h;
  memcpy(&h, d.data(), sizeof(h));
  return h.type == DS_PING && h.uid == id;
}

// A heartbeat with a trailer that names the daemon's key but carries no tag it made.
Bytes bad_tag() {
  WireMessage m(make_hdr(kForger), HEARTBEAT);
  AuthTrailer t = {};
  memcpy(t.magic, kAuthMagic, sizeof(t.magic));
  t.key_id = kKeyId;
  t.timestamp_us = static_cast<uint64_t>(time(nullptr)) * 1000000u;
  return m.record(t).bytes();
}

struct FloodCase {
  const char* name;
  const char* auth_mode;
  const char* source;
  Bytes datagram;
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

std::vector<FloodCase> cases() {
  return {
      {"unlisted source", "off", kUnlisted, WireMessage(make_hdr(kForger), HEARTBEAT).bytes()},
      {"bad tag", "required", kListed, bad_tag()},
      {"broken framing", "off", kListed, Bytes(10, 0x5a)},
  };
}

// Senders of one datagram, over and over, from one source address.
class Flood {
 public:
  Flood(const std::string& source, const Bytes& datagram, int port) {
    for (int i = 0; i < kSenders; i++) {
      senders_.emplace_back([this, source, datagram, port] {
        UdpPeer out(source);
        auto until = std::chrono::steady_clock::now() + kFloodLimit;
        while (!stop_ && std::chrono::steady_clock::now() < until) {
          if (out.send(datagram, "127.0.0.1", port)) sent_++;
        }
        if (!stop_) ran_out_ = true;
      });
    }
  }
  ~Flood() { stop(); }
  void stop() {
    stop_ = true;
    for (std::thread& t : senders_)
      if (t.joinable()) t.join();
  }
  long sent() const { return sent_; }
  // True once a sender stopped by its own time limit rather than when told.
  bool ran_out() const { return ran_out_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> ran_out_{false};
  std::atomic<long> sent_{0};
  std::vector<std::thread> senders_;
};

class CtrlFlood : public ::testing::TestWithParam<FloodCase> {
 protected:
  static Daemon::Options options(const std::string& key_file, const char* auth_mode) {
    Daemon::Options o;
    o.unicast_hosts = {kPeer, kListed};
    o.local_nodes = {M};
    o.extra_config = "fence_check = /bin/true\nping_interval = 3600\nheartbeat_interval = 3600\n"
                     "stats_interval = 3600\nauth_mode = " +
                     std::string(auth_mode) + "\nauth_key_file = " + key_file + "\n";
    return o;
  }

  CtrlFlood()
      : keys_(),
        daemon_(options(keys_ / "pelld.keys", GetParam().auth_mode)),
        peer_(kPeer, daemon_.port()) {}

  ~CtrlFlood() override { unlink(("/tmp/NODE-" + M).c_str()); }

  void SetUp() override {
    write_file(keys_ / "pelld.keys", kKeyLine + "\n");
    ASSERT_EQ(chmod((keys_ / "pelld.keys").c_str(), 0600), 0);
    mkdir(daemon_.work().c_str(), 0777);
    ASSERT_TRUE(path_exists(kStoreseed)) << kStoreseed << " is not built";
    RunResult r = run_program({kStoreseed, "-w", daemon_.work(), "node", M});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(daemon_.start()) << daemon_.log();
    // The first pass pings node M, the one local node (with a trailer or without).
    ASSERT_TRUE(daemon_.wait_for("Send PING ")) << daemon_.log();
    peer_.receive_all(300);
  }

  void TearDown() override {
    if (!HasFatalFailure()) {
      EXPECT_EQ(daemon_.stop(), 0) << daemon_.log();
    }
  }

  // Whether the DS_PING node M sends when asked comes in time. The daemon's
  // log is read meanwhile: a full pipe would stop its loop, flood or not.
  bool ds_ping_arrives(int timeout_ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
      daemon_.log();
      std::optional<Bytes> d = peer_.receive(5);
      if (d && is_ds_ping_of(*d, kM)) return true;
    }
    return false;
  }

  TempDir keys_;
  Daemon daemon_;
  UdpPeer peer_;
};

TEST_P(CtrlFlood, ControlCommandIsServedWhileTheFloodGoesOn) {
  const FloodCase& c = GetParam();
  Flood flood(c.source, c.datagram, daemon_.port());
  // Let the flood fill the socket before the command comes.
  while (flood.sent() < 20000 && !flood.ran_out()) daemon_.log();
  CtrlClient client(daemon_.ctrl_port());
  ASSERT_TRUE(client.write("ds_ping " + M + "\n"));
  bool arrived = ds_ping_arrives(30000);
  bool flood_was_on = !flood.ran_out();
  flood.stop();
  EXPECT_TRUE(arrived) << c.name;
  // Served while the senders still sent, not once they gave up.
  EXPECT_TRUE(flood_was_on) << c.name << ": the command waited for the flood to end";
}

INSTANTIATE_TEST_SUITE_P(Kinds, CtrlFlood, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<FloodCase>& info) {
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (ch == ' ') ch = '_';
                           return n;
                         });

}  // namespace
