// Byte-exact layout of cluster messages: the records, the big-endian
// membership count, address numbers and the composition of each kind.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "netlib.hpp"
#include "wire_message.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

// The expected datagram, written from the offset tables alone and so
// independent of the record declarations.
class Image {
 public:
  explicit Image(size_t len) : b_(len, 0) {}
  // Puts the low width bytes of value down lowest first, so le(200, 1000, 4) gives E8 03 00 00.
  // The checked at() throws when a field runs past the image.
  void le(size_t off, uint64_t value, int width) {
    for (int i = 0; i < width; i++) b_.at(off + i) = static_cast<unsigned char>(value >> (8 * i));
  }
  // Copies no terminator; the constructor has already zeroed whatever the text leaves of its
  // field.
  void text(size_t off, const std::string& t) {
    for (size_t i = 0; i < t.size(); i++) b_.at(off + i) = static_cast<unsigned char>(t[i]);
  }
  void raw(size_t off, const Bytes& bytes) {
    for (size_t i = 0; i < bytes.size(); i++) b_.at(off + i) = bytes[i];
  }
  const Bytes& bytes() const { return b_; }

 private:
  Bytes b_;
};

Bytes bytes_of(const void* p, size_t n) {
  const auto* c = static_cast<const unsigned char*>(p);
  return Bytes(c, c + n);
}

// Does no bounds check: off + n must stay within b, which is why the message tests assert the size
// before they slice.
Bytes slice(const Bytes& b, size_t off, size_t n) {
  return Bytes(b.begin() + static_cast<long>(off), b.begin() + static_cast<long>(off + n));
}

// The header make_hdr writes for node 7, version 1.8, as offsets.
void expect_hdr_image(Image& img, uint8_t type) {
  img.le(0, 1, 1);
  img.le(1, 8, 1);
  img.le(2, type, 1);
  img.le(4, 7, 4);
  img.text(8, "VELMORA");
  img.text(40, "PELL-1");
  img.text(80, "r1");
  img.text(104, "SN7");
  img.text(168, "0:0:0:0");
  // The four bytes at 200 are hdr.size, the field in which the heartbeat below carries an address
  // instead.
  img.le(200, 1000, 4);
}

// A vdisk entry as make_vde writes it, at `off`.
void expect_vde_image(Image& img, size_t off, const std::string& uuid, uint16_t members,
                      uint16_t frontends) {
  img.text(off + 4, uuid);
  img.text(off + 18, "01");
  img.text(off + 20, "vd-" + uuid);
  img.raw(off + 48, {0x00, 0x01});  // count 1, big-endian
  img.le(off + 50, 512, 4);
  img.le(off + 62, 2048, 8);
  img.le(off + 113, 2, 2);
  img.le(off + 121, members, 2);
  img.le(off + 123, frontends, 2);
}

TEST(WireLayout, PingOfPlainVDiskAndSnapshotIs473BytesPlainGroupFirst) {
  // The snapshot's uuid sorts first; the plain group still leads.
  WireMessage ping(make_hdr(7), PING);
  ping.vdisk_group(make_vde("ZZ-plain"), {7, 9}, {addr_number("192.168.1.10")});
  ping.vdisk_group(make_snapshot_vde("AA-snap", "ZZ-plain"), {7}, {});

  // The header takes 207 bytes. The plain group adds an entry of 125, two nodes of 4 and one
  // address of 4, ending at 344; the snapshot's entry of 125 and its one node of 4 end at 473.
  Image img(473);
  expect_hdr_image(img, PING);
  expect_vde_image(img, 207, "ZZ-plain", 2, 1);
  img.le(332, 7, 4);
  img.le(336, 9, 4);
  img.raw(340, {0x0A, 0x01, 0xA8, 0xC0});
  expect_vde_image(img, 344, "AA-snap", 1, 0);
  img.text(344 + 20, "vd-AA-snap");
  img.le(344 + 119, 1, 2);         // snapshot
  img.text(344 + 85, "ZZ-plain");  // snap.parent
  img.le(469, 7, 4);
  EXPECT_EQ(ping.bytes(), img.bytes());

  EXPECT_EQ(frame_datagram(ping.data(), ping.size()), FrameVerdict::kVDiskGroups);
  VDiskGroupWalk walk;
  VDiskGroup group;
  size_t groups = 0;
  // The walk keeps its position between calls, so one walk object has to serve the whole loop,
  // which ends when no group is left.
  while (vdisk_group_next(ping.data(), ping.size(), &walk, &group)) {
    EXPECT_EQ(group.cut, GroupCut::kNone);
    groups++;
  }
  EXPECT_EQ(groups, 2u);
}

TEST(WireLayout, MembershipCountIsBigEndianBesideLittleEndianSectorSize) {
  VDiskEntry vde = {};
  // 258 is 0x0102, two different bytes, so a swapped order would show: the count is 01 02 at
  // offset 48, while 512 at offset 50 is little-endian, 00 02 00 00.
  vde_set_mshipgencnt(&vde, 258);
  vde.sector_size = 512;
  Bytes b = bytes_of(&vde, sizeof(vde));
  EXPECT_EQ(slice(b, 48, 6), (Bytes{0x01, 0x02, 0x00, 0x02, 0x00, 0x00}));

  VDiskEntry received = {};
  const unsigned char wire[2] = {0x01, 0x02};
  // Plants the count as raw wire bytes instead of through the setter, so that matching mistakes in
  // setter and getter cannot cancel out.
  memcpy(reinterpret_cast<unsigned char*>(&received) + 48, wire, 2);
  EXPECT_EQ(vde_mshipgencnt(&received), 258);
}

TEST(WireLayout, AddressNumberHasFirstOctetMostSignificant) {
  FrontendEntry fee = {addr_number("192.168.1.10")};
  EXPECT_EQ(fee.node, 0xC0A8010Au);
  EXPECT_EQ(bytes_of(&fee, sizeof(fee)), (Bytes{0x0A, 0x01, 0xA8, 0xC0}));
  char text[16];
  ASSERT_NE(addr_ntop(fee.node, text, sizeof(text)), nullptr);
  EXPECT_STREQ(text, "192.168.1.10");
  ASSERT_NE(addr_ntop(0x0A010203u, text, sizeof(text)), nullptr);
  EXPECT_STREQ(text, "10.1.2.3");
}

TEST(WireLayout, FourteenCharacterUuidFillsItsFieldWithoutTerminator) {
  VDiskEntry vde = make_vde("ABCDEFGHIJKLMN");
  Bytes b = bytes_of(&vde, sizeof(vde));
  // The uuid takes bytes 4 to 17 with no zero after it, so reading the field as a C string would
  // run on into the next one.
  EXPECT_EQ(slice(b, 4, 14), bytes_of("ABCDEFGHIJKLMN", 14));
  EXPECT_EQ(b[18], '0');  // the next field starts at once

  VDiskDeleteEntry del = {};
  set_text(del.uuid, "ABCDEFGHIJKLMN");
  del.node = 5;
  EXPECT_EQ(bytes_of(&del, sizeof(del)), (Bytes{5, 0, 0, 0, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H',
                                                'I', 'J', 'K', 'L', 'M', 'N'}));
}

TEST(WireLayout, AuxPingHasZeroByteAt207AndLength28At208) {
  AuxPingData aux = {};
  aux.allocatedspace = 0x11223344;
  aux.memavail = 9;
  WireMessage msg(make_hdr(7), AUX_PING);
  msg.aux(aux);
  ASSERT_EQ(msg.size(), kAuxPingLen);
  EXPECT_EQ(msg.bytes()[207], 0);
  // The record starts at 208, after the zero byte, and its length is expected to be 28 although
  // the test sets none. memavail lies 24 bytes into the record, at 232.
  EXPECT_EQ(slice(msg.bytes(), 208, 8), (Bytes{28, 0, 0, 0, 0x44, 0x33, 0x22, 0x11}));
  EXPECT_EQ(slice(msg.bytes(), 232, 4), (Bytes{9, 0, 0, 0}));

  auto read = wire_read<AuxPingData>(msg.data(), msg.size(), kAuxPingDataOffset);
  EXPECT_EQ(read.length, 28u);
  EXPECT_EQ(read.allocatedspace, 0x11223344u);
  // Read one byte early, every value would be shifted.
  auto shifted = wire_read<AuxPingData>(msg.data(), msg.size(), kHdrLen);
  // From 207 the first four bytes are 00 1C 00 00, which read as 0x1C00, or 28 times 256.
  EXPECT_EQ(shifted.length, 28u << 8);
}

TEST(WireLayout, KindLengthsAndRecordPositions) {
  DatastoreEntry dse = make_dse("DS1");
  dse.overcommit = 3;
  WireMessage ds(make_hdr(7), DS_PING);
  ds.record(dse);
  // The header takes 207 bytes and the record 87, so the slice from 285 covers the record's last
  // nine bytes, closing with the overcommit of 3.
  ASSERT_EQ(ds.size(), 294u);
  EXPECT_EQ(slice(ds.bytes(), 207, 3), bytes_of("DS1", 3));
  EXPECT_EQ(slice(ds.bytes(), 285, 9), (Bytes{0, 2, 0, 0, 2, 0, 1, 0, 3}));

  WireMessage del(make_hdr(7), VDISK_DELETED);
  del.vdisk_deleted(7, "VD1");
  ASSERT_EQ(del.size(), 225u);
  EXPECT_EQ(slice(del.bytes(), 207, 7), (Bytes{7, 0, 0, 0, 'V', 'D', '1'}));

  Hdr hdr = make_hdr(0x01020304);
  hdr.nodestatus = 1;
  hdr.size = addr_number("10.1.2.3");  // the backup channel
  hdr.performance = 0xAB;
  hdr.hostid = 0x0102;
  WireMessage hb(hdr, HEARTBEAT);
  ASSERT_EQ(hb.size(), 207u);
  EXPECT_EQ(slice(hb.bytes(), 0, 8), (Bytes{1, 8, HEARTBEAT, 1, 4, 3, 2, 1}));
  EXPECT_EQ(slice(hb.bytes(), 200, 7), (Bytes{3, 2, 1, 10, 0xAB, 0x02, 0x01}));
}

}  // namespace
