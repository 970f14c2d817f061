// The daemon's side of authentication: what the builders send in each mode,
// the size limit with the trailer, and how the receive path counts and logs
// what it drops.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "auth.hpp"
#include "config.hpp"
#include "controller/controller_internal.hpp"
#include "inet_address.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"
#include "wire_message.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

const std::string kHex = "8899aabbccddeeff00112233445566778899aabbccddeeff0011223344556677";

AuthKey file_key() {
  AuthKey k;
  k.id = 5;
  size_t n = 0;
  EXPECT_EQ(
      sodium_hex2bin(k.key.data(), k.key.size(), kHex.data(), kHex.size(), nullptr, &n, nullptr),
      0);
  return k;
}

Node make_node(uint32_t id) {
  Node node;
  node.nodeid = id;
  snprintf(node.nodeuuid, sizeof(node.nodeuuid), "%u", id);
  node.hdr = make_hdr(id);
  return node;
}

// A vdisk with `members` member entries and no frontend.
VDisk vdisk_with(size_t members) {
  VDisk v;
  VDiskEntry vde = make_vde("VA");
  EXPECT_EQ(VDiskInit(&v, &vde), 0);
  for (size_t i = 0; i < members; i++) {
    MemberEntry e{static_cast<uint32_t>(i + 1)};
    MemberInit(&v.members.emplace_back(), &e);
  }
  v.vde.members = static_cast<uint16_t>(members);
  return v;
}

class AuthStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "key files must be owned by root: run as root";
    write_file(dir_ / "keys", "5 " + kHex + "\n");
    ASSERT_EQ(chmod((dir_ / "keys").c_str(), 0600), 0);
    cfg_auth_key_file = dir_ / "keys";
    cfg_auth_window_s = 60;
    setlogmask(LOG_UPTO(LOG_DEBUG));
  }
  void TearDown() override {
    auth_module_teardown();
    cfg_auth_mode = kAuthModeOff;
  }

  void use_mode(int mode) {
    auth_module_teardown();
    cfg_auth_mode = mode;
    std::string error;
    ASSERT_EQ(auth_load_keys(error), 0) << error;
  }

  // Builds with `build` into a fresh buffer; the message, or empty on -1.
  template <typename Build>
  Bytes built(Build build) {
    Bytes buf(kMsgBufSize, 0xEE);
    size_t len = 0;
    if (build(buf.data(), buf.size(), &len) < 0) return {};
    buf.resize(len);
    return buf;
  }

  TempDir dir_;
};

// Every builder's message is the unsigned one followed by a trailer that
// checks under the key file's first key; with auth_mode off, no trailer.
TEST_F(AuthStateTest, BuildersAppendTheTrailerOnlyWhenSigning) {
  Node node = make_node(31);
  DatastoreEntry dse = make_dse("DS1");
  node.dse = dse;
  snprintf(node.dsuuid, sizeof(node.dsuuid), "DS1");
  Node bare = make_node(32);
  VDisk v = vdisk_with(3);
  std::vector<std::pair<const char*, std::function<int(unsigned char*, size_t, size_t*)>>>
      builders = {
          {"DS_PING", [&](auto b, auto s, auto l) { return build_ds_ping(&node, b, s, l); }},
          {"DS_PING without datastore",
           [&](auto b, auto s, auto l) { return build_ds_ping(&bare, b, s, l); }},
          {"AUX_PING", [&](auto b, auto s, auto l) { return build_aux_ping(&node, b, s, l); }},
          {"HEARTBEAT", [&](auto b, auto s, auto l) { return build_heartbeat(&node, b, s, l); }},
          {"PING", [&](auto b, auto s, auto l) { return build_vdisk_ping(&node, b, s, l); }},
          {"SINGLE_VDISK_PING",
           [&](auto b, auto s, auto l) { return build_single_vdisk_ping(&node, &v, b, s, l); }},
          {"VDISK_DELETED",
           [&](auto b, auto s, auto l) { return build_vdisk_deleted(&node, "VA", b, s, l); }}};
  AuthKeyring ring;
  ASSERT_TRUE(ring.add(file_key()));
  AuthReplayTable replay;
  for (const auto& [name, build] : builders) {
    use_mode(kAuthModeOff);
    const Bytes plain = built(build);
    ASSERT_FALSE(plain.empty()) << name;
    for (int mode : {kAuthModeSign, kAuthModeRequired}) {
      use_mode(mode);
      const Bytes signed_msg = built(build);
      ASSERT_EQ(signed_msg.size(), plain.size() + sizeof(AuthTrailer)) << name;
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), signed_msg.begin())) << name;
      AuthCheck c = auth_check(ring, replay, signed_msg.data(), signed_msg.size(),
                               static_cast<uint64_t>(time(nullptr)) * 1000000u, 60, 5);
      EXPECT_EQ(c.verdict, AuthVerdict::kValid) << name << " " << auth_mode_name(mode);
      EXPECT_EQ(c.body_len, plain.size()) << name;
    }
  }
  // Still read as a DS_PING without datastore by every receiver.
  use_mode(kAuthModeSign);
  EXPECT_EQ(built(builders[1].second).size(), 255u);
}

// A message that with its trailer would pass the buffer fails to build, as
// one whose body alone passes it does.
TEST_F(AuthStateTest, TrailerCountsAgainstTheSizeLimit) {
  setlogmask(LOG_UPTO(LOG_NOTICE));  // not a debug line per member entry
  Node node = make_node(33);
  // 207 + 125 + 4 * 16289 + 48 = 65536 exactly.
  const size_t fits = (kMsgBufSize - sizeof(Hdr) - sizeof(VDiskEntry) - sizeof(AuthTrailer)) / 4;
  for (int mode : {kAuthModeOff, kAuthModeSign, kAuthModeRequired}) {
    use_mode(mode);
    for (size_t members : {fits, fits + 1, fits + 12, fits + 13}) {
      VDisk v = vdisk_with(members);
      node.vdisks.clear();
      node.vdisks.emplace(v.vdiskuuid, v);
      size_t len = sizeof(Hdr) + sizeof(VDiskEntry) + 4 * members;
      if (mode != kAuthModeOff) len += sizeof(AuthTrailer);
      const bool should_fit = len <= kMsgBufSize;
      Bytes ping = built([&](auto b, auto s, auto l) { return build_vdisk_ping(&node, b, s, l); });
      Bytes single = built(
          [&](auto b, auto s, auto l) { return build_single_vdisk_ping(&node, &v, b, s, l); });
      EXPECT_EQ(ping.size(), should_fit ? len : 0u) << auth_mode_name(mode) << " " << members;
      EXPECT_EQ(single.size(), should_fit ? len : 0u) << auth_mode_name(mode) << " " << members;
    }
  }
}

// Two messages built in the same microsecond still carry increasing times,
// so a receiver takes neither for a replay.
TEST_F(AuthStateTest, SignedTimesOnlyRise) {
  use_mode(kAuthModeSign);
  Node node = make_node(34);
  uint64_t last = 0;
  for (int i = 0; i < 200; i++) {
    Bytes m = built([&](auto b, auto s, auto l) { return build_heartbeat(&node, b, s, l); });
    uint64_t at;
    memcpy(&at, m.data() + m.size() - 40, sizeof(at));
    EXPECT_GT(at, last);
    last = at;
  }
}

TEST_F(AuthStateTest, DropsAreCountedAndTheFirstPerSourceWarned) {
  use_mode(kAuthModeRequired);
  Node node = make_node(35);
  const Bytes good = built([&](auto b, auto s, auto l) { return build_heartbeat(&node, b, s, l); });
  Bytes forged = good;
  forged[20] ^= 1;
  Bytes stale = good;
  {
    AuthKeyring ring;
    ASSERT_TRUE(ring.add(file_key()));
    size_t len = 0;
    stale.resize(kMsgBufSize);
    ASSERT_EQ(auth_sign(ring.signer(), 1000, stale.data(), sizeof(Hdr), stale.size(), &len), 0);
    stale.resize(len);
  }
  WireMessage unsigned_msg(make_hdr(35), HEARTBEAT);
  const struct sockaddr_in a = inet_address("10.0.0.1", 20000);
  const struct sockaddr_in b = inet_address("10.0.0.2", 20002);

  LogCapture log;
  auto accept = [](const Bytes& d, const struct sockaddr_in& from) {
    size_t len = d.size();
    bool ok = auth_accept(d.data(), &len, from);
    return ok ? static_cast<long>(len) : -1L;
  };
  EXPECT_EQ(accept(good, a), 207);
  EXPECT_EQ(accept(good, a), -1);  // the same again: a second multicast group
  EXPECT_EQ(accept(unsigned_msg.bytes(), a), -1);
  EXPECT_EQ(accept(forged, a), -1);
  EXPECT_EQ(accept(forged, b), -1);
  EXPECT_EQ(accept(stale, b), -1);
  EXPECT_EQ(accept(unsigned_msg.bytes(), b), -1);
  const std::vector<std::string> expected = {
      "debug: controller_thread_loop(): AUTH: dropped duplicate datagram from 10.0.0.1:20000",
      "warn: controller_thread_loop(): AUTH: dropped unsigned datagram from 10.0.0.1:20000",
      "warn: controller_thread_loop(): AUTH: dropped bad datagram from 10.0.0.2:20002",
  };
  EXPECT_EQ(log.lines(), expected);

  log.clear();
  auth_stats();
  EXPECT_EQ(log.lines(), std::vector<std::string>(
                             {"notice: stats(): AUTH: dropped unsigned=2 bad=2 replay=1 stale=1"}));
  // A new period: nothing to report, and each source is warned about again.
  log.clear();
  auth_stats();
  EXPECT_EQ(accept(forged, a), -1);
  EXPECT_EQ(log.lines(), std::vector<std::string>(
                             {"warn: controller_thread_loop(): AUTH: dropped bad datagram from "
                              "10.0.0.1:20000"}));
}

// With auth_mode off nothing is checked, cut or logged, trailer or not.
TEST_F(AuthStateTest, OffLeavesEveryDatagramAlone) {
  use_mode(kAuthModeSign);
  Node node = make_node(36);
  Bytes forged = built([&](auto b, auto s, auto l) { return build_heartbeat(&node, b, s, l); });
  forged[20] ^= 1;
  use_mode(kAuthModeOff);
  LogCapture log;
  size_t len = forged.size();
  EXPECT_TRUE(auth_accept(forged.data(), &len, inet_address("10.0.0.1", 1)));
  EXPECT_EQ(len, forged.size());
  auth_stats();
  EXPECT_EQ(log.lines(), std::vector<std::string>());
}

}  // namespace
