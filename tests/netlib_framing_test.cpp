// The framing walk over crafted datagrams. Every datagram is handed over in
// a heap block of exactly its length, so that a read past the end shows up
// under AddressSanitizer.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "netlib.hpp"
#include "wire_message.hpp"

namespace {

// An exact-size copy of the datagram.
struct Datagram {
  // An empty message still gets a one-byte block, and memcpy is skipped for it because data() of
  // an empty vector may be null.
  explicit Datagram(const std::vector<unsigned char>& bytes)
      : len(bytes.size()), buf(new unsigned char[bytes.size() > 0 ? bytes.size() : 1]) {
    if (len > 0) memcpy(buf.get(), bytes.data(), len);
  }
  size_t len;
  std::unique_ptr<unsigned char[]> buf;
};

FrameVerdict frame(const WireMessage& msg) {
  Datagram d(msg.bytes());
  return frame_datagram(d.buf.get(), d.len);
}

// Runs the walk to its end and returns the groups it yielded. The copy is freed on return, so
// tests apply the groups' offsets to the message they built. walk carries the position from one
// call to the next.
std::vector<VDiskGroup> walk_all(const WireMessage& msg) {
  Datagram d(msg.bytes());
  std::vector<VDiskGroup> groups;
  VDiskGroupWalk walk;
  VDiskGroup g;
  while (vdisk_group_next(d.buf.get(), d.len, &walk, &g)) groups.push_back(g);
  EXPECT_FALSE(vdisk_group_next(d.buf.get(), d.len, &walk, &g)) << "the walk must stay over";
  return groups;
}

WireMessage message(uint8_t type) { return WireMessage(make_hdr(7), type); }

// A message of `type` whose length is `len`: the header, then zeros.
WireMessage sized(uint8_t type, size_t len) {
  // Length 500 gives the header and 293 zeros; 206 cuts the header itself by one byte, and 0
  // leaves nothing.
  WireMessage m = message(type);
  if (len >= kHdrLen)
    m.zeros(len - kHdrLen);
  else
    m.truncate(len);
  return m;
}

struct KindCase {
  const char* name;
  uint8_t type;
  size_t len;
  FrameVerdict verdict;
};

TEST(Framing, KindMinimumLengthsAndOneByteShort) {
  // The header takes 207 bytes and some kinds need more: 87 for the DS_PING entry (294), 29 for
  // AUX_PING (236), 18 for VDISK_DELETED (225). Bytes beyond that are accepted. A DS_PING without
  // its whole entry is still a ping, only with no datastore, whereas the other two are reported as
  // too short. Type 5 is unknown here although msg_type() has a name for it.
  const KindCase cases[] = {
      {"empty", HEARTBEAT, 0, FrameVerdict::kTooShort},
      {"header one short", HEARTBEAT, 206, FrameVerdict::kTooShort},
      {"heartbeat", HEARTBEAT, 207, FrameVerdict::kHeartbeat},
      {"heartbeat with extra bytes", HEARTBEAT, 500, FrameVerdict::kHeartbeat},
      {"ds_ping header only", DS_PING, 207, FrameVerdict::kDsPingNoDatastore},
      {"ds_ping one short", DS_PING, 293, FrameVerdict::kDsPingNoDatastore},
      {"ds_ping with entry", DS_PING, 294, FrameVerdict::kDsPingDatastore},
      {"ds_ping with extra bytes", DS_PING, 400, FrameVerdict::kDsPingDatastore},
      {"aux_ping header only", AUX_PING, 207, FrameVerdict::kAuxPingTooShort},
      {"aux_ping one short", AUX_PING, 235, FrameVerdict::kAuxPingTooShort},
      {"aux_ping", AUX_PING, 236, FrameVerdict::kAuxPing},
      {"aux_ping with extra bytes", AUX_PING, 300, FrameVerdict::kAuxPing},
      {"vdisk_deleted header only", VDISK_DELETED, 207, FrameVerdict::kVDiskDeletedTooShort},
      {"vdisk_deleted one short", VDISK_DELETED, 224, FrameVerdict::kVDiskDeletedTooShort},
      {"vdisk_deleted", VDISK_DELETED, 225, FrameVerdict::kVDiskDeleted},
      {"vdisk_deleted with extra bytes", VDISK_DELETED, 226, FrameVerdict::kVDiskDeleted},
      {"ping of no vdisk", PING, 207, FrameVerdict::kVDiskGroups},
      {"single_vdisk_ping of no vdisk", SINGLE_VDISK_PING, 207, FrameVerdict::kVDiskGroups},
      {"type 0", 0, 207, FrameVerdict::kUnknownType},
      {"type 5", 5, 207, FrameVerdict::kUnknownType},
      {"type 36", 36, 207, FrameVerdict::kUnknownType},
      {"type 255", 255, 300, FrameVerdict::kUnknownType},
  };
  for (const KindCase& c : cases) {
    EXPECT_EQ(frame(sized(c.type, c.len)), c.verdict) << c.name;
  }
}

// A message and the groups the walk must yield from it. The defaults describe a message with no
// cut, so such cases give only the first three values.
struct GroupCase {
  const char* name;
  WireMessage msg;
  size_t whole;  // whole groups before any cut one
  GroupCut cut = GroupCut::kNone;
  // For a cut datagram: the cut group's index, counts announced and inside.
  size_t cut_index = 0;
  // members and frontends are the counts the entry announces; the _inside ones count the records
  // that lie wholly within the datagram.
  uint16_t members = 0, members_inside = 0, frontends = 0, frontends_inside = 0;
};

// Sets the counts without adding any records, so that a message can announce more than it carries.
VDiskEntry entry_announcing(uint16_t members, uint16_t frontends) {
  VDiskEntry vde = make_vde("VD1");
  vde.members = members;
  vde.frontends = frontends;
  return vde;
}

// Sizes behind these cases: header 207, entry 125, member and frontend 4 each. A remainder shorter
// than 125 bytes ends the walk with no group, whereas a whole entry whose records run past the end
// is yielded as cut.
TEST(Framing, VDiskGroupsOfCraftedDatagrams) {
  const uint32_t fe = addr_number("192.168.1.10");
  std::vector<GroupCase> cases;
  cases.push_back({"zero groups", message(PING), 0});
  cases.push_back({"124 stray bytes and no group", message(PING).zeros(124), 0});
  // 207 + 125 = 332 bytes: an entry with both counts 0 is complete on its own. At 331, in the next
  // case, only 124 bytes remain and no group is yielded.
  cases.push_back({"a bare entry is a group", message(PING).vdisk_group(make_vde("A"), {}, {}), 1});
  cases.push_back({"bare entry one byte short",
                   message(SINGLE_VDISK_PING).vdisk_group(make_vde("A"), {}, {}).truncate(331), 0});
  cases.push_back(
      {"whole group", message(SINGLE_VDISK_PING).vdisk_group(make_vde("A"), {1, 2}, {fe}), 1});
  cases.push_back({"124 stray bytes after the last group",
                   message(PING).vdisk_group(make_vde("A"), {1, 2}, {fe}).zeros(124), 1});
  // One byte more than in the case before is enough for an entry, and its zeros read as counts of
  // 0, so it becomes a second, whole group.
  cases.push_back({"125 stray zero bytes make an empty group",
                   message(PING).vdisk_group(make_vde("A"), {1}, {}).zeros(125), 2});
  cases.push_back({"3 members announced, 2 present",
                   message(PING).vdisk_entry(entry_announcing(3, 0)).member(1).member(2), 0,
                   GroupCut::kMembers, 0, 3, 2, 0, 0});
  // 11 bytes follow the entry: two whole members and 3 bytes of a third, so members_inside is 2.
  // Frontends come after the members, so none is inside once the members are cut.
  cases.push_back({"members run past the end by one entry, 3 bytes of it present",
                   message(PING).vdisk_entry(entry_announcing(3, 1)).member(1).member(2).zeros(3),
                   0, GroupCut::kMembers, 0, 3, 2, 1, 0});
  cases.push_back({"second group cut in its members",
                   message(PING)
                       .vdisk_group(make_vde("A"), {1}, {fe})
                       .vdisk_entry(entry_announcing(3, 0))
                       .member(1)
                       .member(2),
                   1, GroupCut::kMembers, 1, 3, 2, 0, 0});
  cases.push_back({"frontends run past the end by one entry",
                   message(PING).vdisk_entry(entry_announcing(1, 2)).member(1).frontend(fe), 0,
                   GroupCut::kFrontends, 0, 1, 1, 2, 1});
  // The whole group ends at 207 + 125 + 8 + 4 = 344. At 343 its only frontend has 3 bytes left and
  // does not count.
  cases.push_back(
      {"whole group one byte short",
       message(SINGLE_VDISK_PING).vdisk_group(make_vde("A"), {1, 2}, {fe}).truncate(343), 0,
       GroupCut::kFrontends, 0, 2, 2, 1, 0});
  // 65535 members alone need 262140 bytes, more than 16 bits can hold, so an end worked out in
  // that width would wrap and could seem to fit.
  cases.push_back({"largest counts and nothing after the entry",
                   message(PING).vdisk_entry(entry_announcing(65535, 65535)), 0, GroupCut::kMembers,
                   0, 65535, 0, 65535, 0});
  cases.push_back({"largest frontend count after its members",
                   message(PING).vdisk_entry(entry_announcing(1, 65535)).member(1), 0,
                   GroupCut::kFrontends, 0, 1, 1, 65535, 0});

  for (const GroupCase& c : cases) {
    // However its groups run, the datagram goes to the group walk.
    EXPECT_EQ(frame(c.msg), FrameVerdict::kVDiskGroups) << c.name;
    std::vector<VDiskGroup> groups = walk_all(c.msg);
    // A cut group is yielded as well, after the whole ones, and the walk ends with it.
    const size_t yielded = c.whole + (c.cut != GroupCut::kNone ? 1 : 0);
    ASSERT_EQ(groups.size(), yielded) << c.name;
    for (size_t i = 0; i < c.whole; i++) EXPECT_EQ(groups[i].cut, GroupCut::kNone) << c.name;
    if (c.cut == GroupCut::kNone) continue;
    const VDiskGroup& cut = groups.back();
    EXPECT_EQ(cut.cut, c.cut) << c.name;
    EXPECT_EQ(cut.index, c.cut_index) << c.name;
    EXPECT_EQ(cut.members, c.members) << c.name;
    EXPECT_EQ(cut.members_inside, c.members_inside) << c.name;
    EXPECT_EQ(cut.frontends, c.frontends) << c.name;
    EXPECT_EQ(cut.frontends_inside, c.frontends_inside) << c.name;
  }
}

// The first group starts at 207, its members at 207 + 125 = 332, its frontends at 332 + 8 = 340,
// and it ends at 344, where the second begins. ZZ is sent before AA to show that groups come in
// datagram order, not sorted by uuid.
TEST(Framing, WalkYieldsEachGroupsOffsetsInDatagramOrder) {
  const uint32_t fe = addr_number("192.168.1.10");
  WireMessage ping = message(PING);
  ping.vdisk_group(make_vde("ZZ"), {7, 9}, {fe});
  ping.vdisk_group(make_snapshot_vde("AA", "ZZ"), {7}, {});
  ping.zeros(10);

  std::vector<VDiskGroup> groups = walk_all(ping);
  ASSERT_EQ(groups.size(), 2u);
  const VDiskGroup& a = groups[0];
  EXPECT_EQ(a.index, 0u);
  EXPECT_EQ(a.vde_offset, 207u);
  EXPECT_EQ(a.members_offset, 332u);
  EXPECT_EQ(a.frontends_offset, 340u);
  EXPECT_EQ(a.end, 344u);
  EXPECT_EQ(a.members_inside, 2);
  EXPECT_EQ(a.frontends_inside, 1);
  EXPECT_EQ(a.cut, GroupCut::kNone);
  const VDiskGroup& b = groups[1];
  EXPECT_EQ(b.index, 1u);
  EXPECT_EQ(b.vde_offset, 344u);
  EXPECT_EQ(b.members_offset, 469u);
  EXPECT_EQ(b.frontends_offset, 473u);
  // With no frontends the group ends where they would begin: 344 + 125 + 4 = 473. The 10 zeros
  // behind it are too few for an entry.
  EXPECT_EQ(b.end, 473u);
  EXPECT_EQ(b.members, 1);
  EXPECT_EQ(b.frontends, 0);

  // The offsets lead to the records as sent.
  EXPECT_EQ(wire_read<MemberEntry>(ping.data(), ping.size(), a.members_offset + 4).node, 9u);
  EXPECT_EQ(wire_read<FrontendEntry>(ping.data(), ping.size(), a.frontends_offset).node, fe);
  // Takes two characters by length, since a full uuid has no terminator.
  EXPECT_EQ(std::string(wire_read<VDiskEntry>(ping.data(), ping.size(), b.vde_offset).uuid, 2),
            "AA");
}

TEST(Framing, CutGroupIsTheLastOneYieldedWithItsCompleteEntries) {
  const uint32_t fe = addr_number("10.0.0.1");
  VDiskEntry cut = entry_announcing(2, 3);
  WireMessage ping = message(PING);
  ping.vdisk_group(make_vde("A"), {1}, {});
  // This entry starts at 336 and its frontends at 469. Three of them would reach 481, but the
  // datagram stops at 479: two whole ones and 2 spare bytes.
  ping.vdisk_entry(cut).member(4).member(5).frontend(fe).frontend(fe).zeros(2);

  std::vector<VDiskGroup> groups = walk_all(ping);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].cut, GroupCut::kNone);
  const VDiskGroup& g = groups[1];
  EXPECT_EQ(g.cut, GroupCut::kFrontends);
  EXPECT_EQ(g.vde_offset, 336u);
  EXPECT_EQ(g.members_offset, 461u);
  EXPECT_EQ(g.frontends_offset, 469u);
  EXPECT_EQ(g.members_inside, 2);
  EXPECT_EQ(g.frontends_inside, 2);
  // For a cut group, end lies past the datagram, so it must not serve as a limit for reading.
  EXPECT_GT(g.end, ping.size());
}

// 100 bytes do not hold a header. The walk runs here without frame_datagram() before it, so it has
// to check the length itself.
TEST(Framing, WalkOfADatagramShorterThanAHeaderYieldsNothing) {
  WireMessage shortmsg = sized(PING, 100);
  EXPECT_TRUE(walk_all(shortmsg).empty());
}

TEST(Framing, FullSizeDatagramOfGroups) {
  // As many bare groups as fit in the largest datagram, then fewer than 125
  // stray bytes.
  WireMessage ping = message(PING);
  size_t groups = 0;
  // Stops once less than one entry fits, so the zeros added next cannot form another group.
  while (ping.size() + sizeof(VDiskEntry) <= kMsgBufSize) {
    std::string uuid = "G";
    uuid += std::to_string(groups);
    ping.vdisk_group(make_vde(uuid), {}, {});
    groups++;
  }
  ping.zeros(kMsgBufSize - ping.size());
  ASSERT_EQ(ping.size(), kMsgBufSize);
  ASSERT_LT(kMsgBufSize - (kHdrLen + groups * sizeof(VDiskEntry)), sizeof(VDiskEntry));
  EXPECT_EQ(frame(ping), FrameVerdict::kVDiskGroups);
  std::vector<VDiskGroup> walked = walk_all(ping);
  ASSERT_EQ(walked.size(), groups);
  EXPECT_EQ(walked.back().cut, GroupCut::kNone);
  EXPECT_EQ(walked.back().end, kHdrLen + groups * sizeof(VDiskEntry));
}

// Random bytes with random counts: the walk stays inside the datagram and
// what it reports lies inside too.
TEST(Framing, RandomDatagramsStayInBounds) {
  // The fixed seed gives the same datagrams on each run, so a failure can be repeated.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 3000; round++) {
    // From 207 to 1406 bytes: the header is whole, and there is room for up to nine bare entries.
    size_t len = kHdrLen + rng() % 1200;
    std::vector<unsigned char> bytes(len);
    for (auto& b : bytes) b = static_cast<unsigned char>(rng());
    bytes[offsetof(Hdr, type)] = (round % 2) ? PING : SINGLE_VDISK_PING;
    // Keep counts small often enough that groups chain.
    for (size_t off = kHdrLen; off + sizeof(VDiskEntry) <= len; off += 137) {
      // Later groups start where the counts put them, so beyond the first, at 207, these offsets
      // may miss a real entry; that only changes which random bytes become zero.
      if (rng() % 2) {
        bytes[off + 122] = 0;
        bytes[off + 124] = 0;
      }
    }
    Datagram d(bytes);
    EXPECT_EQ(frame_datagram(d.buf.get(), d.len), FrameVerdict::kVDiskGroups);
    VDiskGroupWalk walk;
    VDiskGroup g;
    while (vdisk_group_next(d.buf.get(), d.len, &walk, &g)) {
      ASSERT_LE(g.vde_offset + sizeof(VDiskEntry), len);
      ASSERT_LE(g.members_offset + 4 * size_t{g.members_inside}, len);
      // When the members are cut, the frontends would begin past the end, so their offset is not
      // held to the datagram.
      if (g.members_inside == g.members) {
        ASSERT_LE(g.frontends_offset + 4 * size_t{g.frontends_inside}, len);
      }
      // end tells the two apart: within the datagram for a whole group, beyond it for a cut one.
      if (g.cut == GroupCut::kNone) {
        ASSERT_LE(g.end, len);
      } else {
        ASSERT_GT(g.end, len);
      }
    }
  }
}

}  // namespace
