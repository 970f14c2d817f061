// Signing and checking the trailer: every way a datagram can fail, and what
// each mode then does with it.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "auth.hpp"
#include "config.hpp"
#include "wire_message.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr uint64_t kSentAt = 1'800'000'000'000'000;  // microseconds
constexpr int kWindowS = 60;
constexpr uint64_t kWindowUs = kWindowS * 1'000'000ull;
constexpr int kSkewS = 5;
constexpr uint64_t kSkewUs = kSkewS * 1'000'000ull;
constexpr uint32_t kNodeId = 4711;

AuthKey make_key(uint32_t id, unsigned char fill) {
  AuthKey k;
  k.id = id;
  for (size_t i = 0; i < k.key.size(); i++) k.key[i] = static_cast<unsigned char>(fill + i);
  return k;
}

AuthKeyring ring_of(const std::vector<AuthKey>& keys) {
  AuthKeyring ring;
  for (const AuthKey& k : keys) EXPECT_TRUE(ring.add(k));
  return ring;
}

// A PING of node kNodeId with one vdisk group: header, entry, two members
// and a frontend.
Bytes body() {
  WireMessage msg(make_hdr(kNodeId), PING);
  msg.vdisk_group(make_vde("vd-trailer"), {kNodeId, 4712}, {addr_number("10.0.0.9")});
  return msg.bytes();
}

Bytes sign(const Bytes& message, const AuthKey& key, uint64_t at = kSentAt) {
  Bytes buf(message.size() + sizeof(AuthTrailer) + 16, 0xEE);
  memcpy(buf.data(), message.data(), message.size());
  size_t len = 0;
  EXPECT_EQ(auth_sign(key, at, buf.data(), message.size(), buf.size(), &len), 0);
  buf.resize(len);
  return buf;
}

AuthCheck check(const AuthKeyring& ring, const Bytes& d, uint64_t now = kSentAt) {
  AuthReplayTable replay;  // fresh: nothing heard before
  return auth_check(ring, replay, d.data(), d.size(), now, kWindowS, kSkewS);
}

const char* name(AuthVerdict v);

// The table on a receiver whose clock is far past every time used.
const char* admit(AuthReplayTable& replay, uint32_t node, uint64_t timestamp_us) {
  return name(replay.admit(node, timestamp_us, kSentAt, kSkewUs));
}

const char* name(AuthVerdict v) {
  switch (v) {
    case AuthVerdict::kUnsigned:
      return "unsigned";
    case AuthVerdict::kValid:
      return "valid";
    case AuthVerdict::kBad:
      return "bad";
    case AuthVerdict::kStale:
      return "stale";
    case AuthVerdict::kReplay:
      return "replay";
    case AuthVerdict::kDuplicate:
      return "duplicate";
  }
  return "?";
}

class AuthTrailerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }
  const AuthKey old_key_ = make_key(1, 0x10);
  const AuthKey new_key_ = make_key(2, 0x80);
};

TEST_F(AuthTrailerTest, TrailerFollowsTheMessageAndIsCutOffWhenValid) {
  const Bytes message = body();
  const Bytes d = sign(message, old_key_);
  ASSERT_EQ(d.size(), message.size() + 48);
  EXPECT_TRUE(std::equal(message.begin(), message.end(), d.begin()));
  const unsigned char* t = d.data() + message.size();
  EXPECT_EQ(Bytes(t, t + 4), Bytes({0xFE, 'P', 'A', 0xFF}));
  uint32_t id;
  uint64_t at;
  memcpy(&id, t + 4, 4);
  memcpy(&at, t + 8, 8);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(at, kSentAt);
  // The tag covers everything before it, trailer fields included.
  unsigned char tag[kAuthTagLen];
  auth_mac(old_key_.key.data(), old_key_.key.size(), d.data(), d.size() - kAuthTagLen, tag);
  EXPECT_EQ(Bytes(tag, tag + kAuthTagLen), Bytes(t + 16, t + 48));

  AuthCheck c = check(ring_of({old_key_}), d);
  EXPECT_STREQ(name(c.verdict), "valid");
  EXPECT_EQ(c.body_len, message.size());
}

TEST_F(AuthTrailerTest, SigningRefusesToPassTheBufferEnd) {
  Bytes buf(300, 0);
  size_t len = 0;
  EXPECT_EQ(auth_sign(old_key_, kSentAt, buf.data(), 252, 300, &len), 0);
  EXPECT_EQ(len, 300u);
  EXPECT_EQ(auth_sign(old_key_, kSentAt, buf.data(), 253, 300, &len), -1);
  EXPECT_EQ(len, 300u);  // untouched
}

// Every single byte of header, body and trailer flipped: a flipped magic no
// longer reads as a trailer, anything else fails the check.
TEST_F(AuthTrailerTest, EveryFlippedByteFails) {
  const Bytes d = sign(body(), old_key_);
  const AuthKeyring ring = ring_of({old_key_});
  const size_t magic_at = d.size() - sizeof(AuthTrailer);
  for (size_t i = 0; i < d.size(); i++) {
    Bytes flipped = d;
    flipped[i] ^= 0x01;
    bool in_magic = i >= magic_at && i < magic_at + 4;
    AuthCheck c = check(ring, flipped);
    EXPECT_STREQ(name(c.verdict), in_magic ? "unsigned" : "bad") << "byte " << i;
    EXPECT_EQ(c.body_len, d.size()) << "byte " << i;
  }
}

struct Case {
  const char* name;
  std::function<Bytes(const AuthKey& old_key, const AuthKey& new_key)> datagram;
  std::vector<AuthKey> (*ring)(const AuthKey& old_key, const AuthKey& new_key);
  uint64_t now;
  const char* verdict;
  // Applied under off, sign, required.
  bool applied[3];
};

std::vector<AuthKey> old_only(const AuthKey& o, const AuthKey&) { return {o}; }
std::vector<AuthKey> rotating(const AuthKey& o, const AuthKey& n) { return {n, o}; }
std::vector<AuthKey> rotated(const AuthKey&, const AuthKey& n) { return {n}; }

TEST_F(AuthTrailerTest, VerdictsAndWhatEachModeApplies) {
  const std::vector<Case> cases = {
      {"signed with the key in force",
       [](auto& o, auto&) { return sign(body(), o); },
       old_only,
       kSentAt,
       "valid",
       {true, true, true}},
      {"unsigned",
       [](auto&, auto&) { return body(); },
       old_only,
       kSentAt,
       "unsigned",
       {true, true, false}},
      {"trailer cut by one byte",
       [](auto& o, auto&) {
         Bytes d = sign(body(), o);
         d.pop_back();
         return d;
       },
       old_only,
       kSentAt,
       "unsigned",
       {true, true, false}},
      {"trailer cut to its magic",
       [](auto& o, auto&) {
         Bytes d = sign(body(), o);
         d.resize(d.size() - 44);
         return d;
       },
       old_only,
       kSentAt,
       "unsigned",
       {true, true, false}},
      {"unsigned, ending in what looks like the magic",
       [](auto&, auto&) {
         Bytes d = body();
         d.resize(d.size() + 48, 0);
         memcpy(d.data() + d.size() - 48, kAuthMagic, 4);
         return d;
       },
       old_only,
       kSentAt,
       "bad",
       {true, false, false}},
      {"unknown key id",
       [](auto&, auto&) { return sign(body(), make_key(9, 0x10)); },
       old_only,
       kSentAt,
       "bad",
       {true, false, false}},
      {"known key id, other secret",
       [](auto&, auto&) { return sign(body(), make_key(1, 0x11)); },
       old_only,
       kSentAt,
       "bad",
       {true, false, false}},
      {"old key while both are installed",
       [](auto& o, auto&) { return sign(body(), o); },
       rotating,
       kSentAt,
       "valid",
       {true, true, true}},
      {"new key while both are installed",
       [](auto&, auto& n) { return sign(body(), n); },
       rotating,
       kSentAt,
       "valid",
       {true, true, true}},
      {"old key after it was removed",
       [](auto& o, auto&) { return sign(body(), o); },
       rotated,
       kSentAt,
       "bad",
       {true, false, false}},
      {"receiver's clock just inside the window ahead",
       [](auto& o, auto&) { return sign(body(), o); },
       old_only,
       kSentAt + kWindowUs,
       "valid",
       {true, true, true}},
      {"receiver's clock past the window ahead",
       [](auto& o, auto&) { return sign(body(), o); },
       old_only,
       kSentAt + kWindowUs + 1,
       "stale",
       {true, false, false}},
      {"receiver's clock just inside the skew behind",
       [](auto& o, auto&) { return sign(body(), o); },
       old_only,
       kSentAt - kSkewUs,
       "valid",
       {true, true, true}},
      {"receiver's clock past the skew behind, well inside the window",
       [](auto& o, auto&) { return sign(body(), o); },
       old_only,
       kSentAt - kSkewUs - 1,
       "stale",
       {true, false, false}},
      {"shorter than a trailer",
       [](auto&, auto&) { return Bytes(47, 0); },
       old_only,
       kSentAt,
       "unsigned",
       {true, true, false}},
  };
  for (const Case& c : cases) {
    const Bytes d = c.datagram(old_key_, new_key_);
    const AuthKeyring ring = ring_of(c.ring(old_key_, new_key_));
    AuthCheck r = check(ring, d, c.now);
    EXPECT_STREQ(name(r.verdict), c.verdict) << c.name;
    EXPECT_EQ(r.body_len, r.verdict == AuthVerdict::kValid ? d.size() - 48 : d.size()) << c.name;
    const int modes[] = {kAuthModeOff, kAuthModeSign, kAuthModeRequired};
    for (int m = 0; m < 3; m++)
      EXPECT_EQ(auth_admits(modes[m], r.verdict), c.applied[m])
          << c.name << " in mode " << auth_mode_name(modes[m]);
  }
}

// Replays are told by (node, timestamp) against the newest accepted for the
// node: the node id is covered by the tag, the source address is not.
TEST_F(AuthTrailerTest, ReplaysPerNodeWhateverTheSource) {
  const AuthKeyring ring = ring_of({old_key_});
  AuthReplayTable replay;
  auto verdict = [&](const Bytes& d) {
    return name(auth_check(ring, replay, d.data(), d.size(), kSentAt, kWindowS, kSkewS).verdict);
  };
  const Bytes first = sign(body(), old_key_, kSentAt);
  const Bytes second = sign(body(), old_key_, kSentAt + 1);
  EXPECT_STREQ(verdict(first), "valid");
  // The same datagram again, as through a second multicast group or re-sent
  // from any other address.
  EXPECT_STREQ(verdict(first), "duplicate");
  EXPECT_STREQ(verdict(second), "valid");
  EXPECT_STREQ(verdict(first), "replay");
  EXPECT_STREQ(verdict(second), "duplicate");
  // Another node has a history of its own.
  WireMessage other(make_hdr(kNodeId + 1), HEARTBEAT);
  EXPECT_STREQ(verdict(sign(other.bytes(), old_key_, kSentAt - 5)), "valid");
  // A failed datagram records nothing: a forged one cannot move the mark.
  const Bytes forged = sign(body(), make_key(1, 0x55), kSentAt + 100);
  EXPECT_STREQ(verdict(forged), "bad");
  EXPECT_STREQ(verdict(sign(body(), old_key_, kSentAt + 2)), "valid");
  EXPECT_EQ(replay.size(), 2u);
}

// Past its capacity the table forgets the node heard from longest ago, and
// nothing at or below the newest time forgotten is taken again: the nodes it
// forgot stay replay-proof.
TEST_F(AuthTrailerTest, ReplayTableIsBoundedAndKeepsAFloor) {
  AuthReplayTable replay(2);
  EXPECT_STREQ(admit(replay, 1, 300), "valid");
  EXPECT_STREQ(admit(replay, 2, 100), "valid");
  EXPECT_STREQ(admit(replay, 3, 200), "valid");  // evicts node 2 at 100
  EXPECT_EQ(replay.size(), 2u);
  EXPECT_STREQ(admit(replay, 1, 300), "duplicate");
  EXPECT_STREQ(admit(replay, 3, 150), "replay");
  EXPECT_STREQ(admit(replay, 2, 100), "replay");  // forgotten, but not newer than the floor
  EXPECT_STREQ(admit(replay, 4, 50), "replay");   // a node never heard: the floor holds too
  EXPECT_STREQ(admit(replay, 2, 101), "valid");   // evicts node 3 at 200
  EXPECT_STREQ(admit(replay, 4, 200), "replay");
  EXPECT_STREQ(admit(replay, 4, 201), "valid");
  EXPECT_EQ(replay.size(), 2u);
}

// What was signed before the table was made (the daemon's start) cannot be
// told from a replay of it.
TEST_F(AuthTrailerTest, NothingSignedBeforeTheStartIsTaken) {
  AuthReplayTable replay(AuthReplayTable::kDefaultCapacity, 1000);
  EXPECT_STREQ(admit(replay, 1, 999), "replay");
  EXPECT_STREQ(admit(replay, 1, 1000), "valid");
  EXPECT_STREQ(admit(replay, 2, 5000), "valid");
  EXPECT_STREQ(admit(replay, 3, 10), "replay");
  EXPECT_EQ(replay.size(), 2u);
}

// A key holder floods the table with fresh node ids stamped ahead of the
// receiver's clock. Past the skew they are stale and change nothing; within
// it they evict the genuine nodes, yet the floor stays behind the receiver's
// clock, so the genuine nodes' next datagrams are taken.
TEST_F(AuthTrailerTest, FutureStampedFloodLeavesGenuineNodesHeard) {
  const AuthKeyring ring = ring_of({old_key_});
  AuthReplayTable replay;
  uint64_t now = kSentAt;
  auto verdict = [&](uint32_t node, uint64_t at) {
    WireMessage hb(make_hdr(node), HEARTBEAT);
    const Bytes d = sign(hb.bytes(), old_key_, at);
    return name(auth_check(ring, replay, d.data(), d.size(), now, kWindowS, kSkewS).verdict);
  };
  const uint32_t genuine[] = {kNodeId, kNodeId + 1, kNodeId + 2};
  for (uint32_t g : genuine) EXPECT_STREQ(verdict(g, now - 1000), "valid") << g;
  struct Flood {
    uint64_t ahead_us;
    const char* verdict;
  };
  const Flood floods[] = {{55'000'000, "stale"}, {kSkewUs + 1, "stale"}, {kSkewUs, "valid"}};
  uint32_t fresh = 1'000'000;
  for (const Flood& f : floods) {
    now += 1000;
    size_t bad = 0;
    for (int i = 0; i < 4200; i++)
      bad += strcmp(verdict(fresh++, now + f.ahead_us), f.verdict) != 0;
    EXPECT_EQ(bad, 0u) << f.ahead_us;
    for (uint32_t g : genuine)
      EXPECT_STREQ(verdict(g, now - 500), "valid") << g << " " << f.ahead_us;
  }
  EXPECT_EQ(replay.size(), AuthReplayTable::kDefaultCapacity);
  // A node whose clock is further behind than the skew, forgotten meanwhile,
  // is held off; so is any replay of what a forgotten node sent long ago.
  now += 1000;
  for (int i = 0; i < 4200; i++) (void)verdict(fresh++, now + kSkewUs);
  EXPECT_STREQ(verdict(genuine[0], now - kSkewUs), "replay");
  EXPECT_STREQ(verdict(genuine[1], now - kSkewUs + 1), "valid");
}

}  // namespace
