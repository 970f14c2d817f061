// Byte-exact layout of cluster message fields the daemon converts: the
// big-endian membership count, address numbers, full-width texts and the
// AUX_PING record read at its offset.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "netlib.hpp"
#include "wire_message.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes bytes_of(const void* p, size_t n) {
  const auto* c = static_cast<const unsigned char*>(p);
  return Bytes(c, c + n);
}

Bytes slice(const Bytes& b, size_t off, size_t n) {
  return Bytes(b.begin() + static_cast<long>(off), b.begin() + static_cast<long>(off + n));
}

TEST(WireLayout, MembershipCountIsBigEndianBesideLittleEndianSectorSize) {
  VDiskEntry vde = {};
  vde_set_mshipgencnt(&vde, 258);
  vde.sector_size = 512;
  Bytes b = bytes_of(&vde, sizeof(vde));
  EXPECT_EQ(slice(b, 48, 6), (Bytes{0x01, 0x02, 0x00, 0x02, 0x00, 0x00}));

  VDiskEntry received = {};
  const unsigned char wire[2] = {0x01, 0x02};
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
  EXPECT_EQ(slice(msg.bytes(), 208, 8), (Bytes{28, 0, 0, 0, 0x44, 0x33, 0x22, 0x11}));
  EXPECT_EQ(slice(msg.bytes(), 232, 4), (Bytes{9, 0, 0, 0}));

  auto read = wire_read<AuxPingData>(msg.data(), msg.size(), kAuxPingDataOffset);
  EXPECT_EQ(read.length, 28u);
  EXPECT_EQ(read.allocatedspace, 0x11223344u);
  // Read one byte early, every value would be shifted.
  auto shifted = wire_read<AuxPingData>(msg.data(), msg.size(), kHdrLen);
  EXPECT_EQ(shifted.length, 28u << 8);
}

}  // namespace
