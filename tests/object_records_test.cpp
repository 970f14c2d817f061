// In-memory records: the vdisk tree's order and contracts, VDiskInit's uuid
// derivation and refusals, MemberInit and MemberLookup.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "object.hpp"
#include "wire_message.hpp"

namespace {

using Lines = std::vector<std::string>;

// Passes no entry to VDiskInit, so the record is derived from the vde filled just above. The tag
// sits in transaction_id and tells apart two records with the same uuid. A refused uuid fails the
// expectation, yet the record is still returned.
VDisk vdisk_named(const std::string& uuid, uint32_t tag = 0) {
  VDisk v;
  v.vde = make_vde(uuid);
  v.vde.transaction_id = tag;
  EXPECT_EQ(VDiskInit(&v, nullptr), 0) << uuid;
  return v;
}

// Collects the uuids in iteration order and checks on the way that each key equals the uuid inside
// its record. A key that drifted from its record would break lookups without changing the order.
Lines walk(const VDiskTree& tree) {
  Lines uuids;
  for (const auto& [key, v] : tree) {
    EXPECT_STREQ(key.c_str(), v.vdiskuuid);
    uuids.push_back(v.vdiskuuid);
  }
  return uuids;
}

TEST(VDiskTree, WalksInStrcmpOrderOfTheUuid) {
  VDiskTree tree;
  for (const char* uuid : {"a", "B", "A10", "A1", "Z", "A"})
    EXPECT_EQ(VDiskTreeInsert(tree, vdisk_named(uuid)), nullptr) << uuid;
  // VDiskInit refuses such a uuid; the tree still orders any text.
  VDisk high;
  // The hex escape ends at x, which is no hex digit, so the uuid is the byte 0x80 followed by the
  // letter x.
  strcpy(high.vdiskuuid, "\x80x");
  EXPECT_EQ(VDiskTreeInsert(tree, std::move(high)), nullptr);
  // A prefix first, digits by character, upper before lower case, bytes
  // above 127 last (compared as unsigned).
  EXPECT_EQ(walk(tree), (Lines{"A", "A1", "A10", "B", "Z", "a", "\x80x"}));
}

TEST(VDiskTree, CompareGivesTheSignOfTheOrder) {
  const struct {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"A1", "A10", -1}, {"B", "A10", 1},  {"Z", "a", -1},
      {"A1", "A1", 0},   {"\x80", "z", 1}, {"", "A", -1},
  };
  for (const auto& c : cases) {
    VDisk a, b;
    strcpy(a.vdiskuuid, c.a);
    strcpy(b.vdiskuuid, c.b);
    // Only the sign is compared, not the size of the result: 5 becomes 1 - 0 = 1 and -3 becomes 0
    // - 1 = -1.
    int r = VDiskCompare(a, b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
  }
}

TEST(VDiskTree, DuplicateInsertReturnsTheElementAlreadyThere) {
  VDiskTree tree;
  ASSERT_EQ(VDiskTreeInsert(tree, vdisk_named("VD1", 1)), nullptr);
  // Tag 2 and one member make this record differ from the stored one, so the checks below show
  // which of the two the tree kept and that the refused one was not emptied by the move.
  VDisk second = vdisk_named("VD1", 2);
  second.members.push_back(Member{});
  VDisk* present = VDiskTreeInsert(tree, std::move(second));
  ASSERT_NE(present, nullptr);
  EXPECT_EQ(present->vde.transaction_id, 1u);
  EXPECT_EQ(tree.size(), 1u);
  EXPECT_EQ(present, VDiskTreeFind(tree, "VD1"));
  // The caller still owns its record, members and all.
  EXPECT_EQ(second.members.size(), 1u);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(second.vde.transaction_id, 2u);
}

TEST(VDiskTree, FindsByUuid) {
  VDiskTree tree;
  for (const char* uuid : {"A1", "A10", "B"})
    ASSERT_EQ(VDiskTreeInsert(tree, vdisk_named(uuid)), nullptr);
  VDisk* found = VDiskTreeFind(tree, "A10");
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found->vdiskuuid, "A10");
  // Neither a prefix of stored uuids nor the same letters in another case count as a match.
  EXPECT_EQ(VDiskTreeFind(tree, "A"), nullptr);
  EXPECT_EQ(VDiskTreeFind(tree, "a10"), nullptr);
}

TEST(VDiskTree, EmptyTree) {
  VDiskTree tree;
  EXPECT_TRUE(walk(tree).empty());
  EXPECT_EQ(VDiskTreeFind(tree, "VD1"), nullptr);
  tree.clear();
  EXPECT_TRUE(tree.empty());
}

TEST(VDiskInit, CopiesTheEntryAndDerivesTheUuids) {
  VDiskEntry plain = make_vde("ABCDEFGHIJKLMN");         // 14 characters, no terminator
  set_text(plain.description.descr, "../not/a/parent");  // not a snapshot: not looked at
  VDisk v;
  LogCapture log;
  ASSERT_EQ(VDiskInit(&v, &plain), 0);
  EXPECT_STREQ(v.vdiskuuid, "ABCDEFGHIJKLMN");
  EXPECT_STREQ(v.parentuuid, "");
  EXPECT_EQ(memcmp(&v.vde, &plain, sizeof(plain)), 0);

  VDiskEntry snap = make_snapshot_vde("SNAP", "PARENTUUID0123");
  snap.description.descr[31] = 'x';  // the unused bytes after the parent
  VDisk s;
  ASSERT_EQ(VDiskInit(&s, &snap), 0);
  EXPECT_STREQ(s.vdiskuuid, "SNAP");
  EXPECT_STREQ(s.parentuuid, "PARENTUUID0123");

  // Without an entry the record's own vde is used; text stops at a zero byte.
  VDisk bare;
  memcpy(bare.vde.uuid, "AB\0CD", 5);
  ASSERT_EQ(VDiskInit(&bare, nullptr), 0);
  EXPECT_STREQ(bare.vdiskuuid, "AB");
  EXPECT_TRUE(log.lines().empty()) << log.dump();
}

// An empty uuid or an empty parent is refused without a log line; the other refusals log the text
// at fault. In that line a space or an unprintable byte appears as \x and two hex digits, while a
// percent sign stays as it is.
TEST(VDiskInit, RefusesUuidsThatAreNoSinglePathComponent) {
  const struct {
    const char* uuid;
    const char* parent;  // nullptr: not a snapshot
    const char* line;    // nullptr: nothing logged
  } cases[] = {
      {"", nullptr, nullptr},
      {".", nullptr, "error: VDiskInit(): Unsafe uuid ."},
      {"..", nullptr, "error: VDiskInit(): Unsafe uuid .."},
      {"a/b", nullptr, "error: VDiskInit(): Unsafe uuid a/b"},
      {"/", nullptr, "error: VDiskInit(): Unsafe uuid /"},
      {"../../etc", nullptr, "error: VDiskInit(): Unsafe uuid ../../etc"},
      {"SNAP", "", nullptr},
      {"SNAP", "..", "error: VDiskInit(): Unsafe uuid .."},
      {"SNAP", "x/../..", "error: VDiskInit(): Unsafe uuid x/../.."},
      {"", "PARENT", nullptr},
      {"\n", nullptr, "error: VDiskInit(): Unsafe uuid \\x0a"},
      {"%n  -..", nullptr, "error: VDiskInit(): Unsafe uuid %n\\x20\\x20-.."},
      {"\xff", nullptr, "error: VDiskInit(): Unsafe uuid \\xff"},
      {"ab\x7f", nullptr, "error: VDiskInit(): Unsafe uuid ab\\x7f"},
      {"SNAP", "p\x1b[0m", "error: VDiskInit(): Unsafe uuid p\\x1b[0m"},
  };
  for (const auto& c : cases) {
    // A null parent selects a plain entry, whereas an empty string makes a snapshot whose parent
    // is empty, which is refused.
    VDiskEntry vde = c.parent ? make_snapshot_vde(c.uuid, c.parent) : make_vde(c.uuid);
    VDisk v;
    LogCapture log;
    EXPECT_EQ(VDiskInit(&v, &vde), -1) << c.uuid << " " << (c.parent ? c.parent : "-");
    EXPECT_EQ(log.lines(), c.line ? Lines{c.line} : Lines{}) << c.uuid;
  }
  // Dots inside a name are harmless, and so is every printable byte.
  for (const char* uuid : {"...", ".x", "x..", "!", "~", "a\\b%n$*", "!~#=:;'\""}) {
    // The same text serves as uuid and as parent, so one call covers both checks.
    VDiskEntry vde = make_snapshot_vde(uuid, uuid);
    VDisk v;
    EXPECT_EQ(VDiskInit(&v, &vde), 0) << uuid;
  }
}

TEST(MemberInit, WritesTheNodeIdInDecimal) {
  const struct {
    uint32_t node;
    // The last case is the largest uint32_t, whose ten digits are the longest text the uuid field
    // has to hold.
    const char* uuid;
  } cases[] = {{0, "0"}, {7, "7"}, {4294967295u, "4294967295"}};
  for (const auto& c : cases) {
    Member m;
    MemberEntry mbe = {c.node};
    MemberInit(&m, &mbe);
    EXPECT_EQ(m.mbe.node, c.node);
    EXPECT_STREQ(m.uuid, c.uuid);
  }
  // Without an entry the id already in the record's own mbe is the one converted.
  Member own;
  own.mbe.node = 123;
  MemberInit(&own, nullptr);
  EXPECT_STREQ(own.uuid, "123");
}

TEST(MemberLookup, FirstMatchInListOrder) {
  MemberList members(4);
  // Id 5 is at positions 0 and 2, and the lookup must return position 0. Id 0 is an ordinary id
  // here, not a mark for an empty slot.
  const uint32_t ids[] = {5, 9, 5, 0};
  for (size_t i = 0; i < members.size(); i++) {
    MemberEntry mbe = {ids[i]};
    MemberInit(&members[i], &mbe);
  }
  EXPECT_EQ(MemberLookup(members, 5), &members[0]);
  EXPECT_EQ(MemberLookup(members, 9), &members[1]);
  EXPECT_EQ(MemberLookup(members, 0), &members[3]);
  EXPECT_EQ(MemberLookup(members, 6), nullptr);
  EXPECT_EQ(MemberLookup(MemberList{}, 5), nullptr);
}

}  // namespace
