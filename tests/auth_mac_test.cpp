// The MAC wrapper against the published HMAC-SHA256 test vectors.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "auth.hpp"

namespace {

std::vector<unsigned char> bytes(const std::string& text) { return {text.begin(), text.end()}; }
std::vector<unsigned char> repeat(unsigned char b, size_t n) {
  return std::vector<unsigned char>(n, b);
}

// Writes the high half of each byte first, in lower case, because the tests compare the result as
// text with the expected tags: 0xb0 gives "b0".
std::string hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; i++) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

struct Vector {
  const char* name;
  std::vector<unsigned char> key;
  std::vector<unsigned char> data;
  std::string tag;  // hex; a shorter text is a truncated tag
};

// Gives the 25 bytes 0x01 to 0x19, in rising order.
std::vector<unsigned char> counting_key() {
  std::vector<unsigned char> k;
  for (unsigned char b = 1; b <= 25; b++) k.push_back(b);
  return k;
}

TEST(AuthMac, PublishedTestVectors) {
  // sodium_init() returns 1 when the library is already initialised, so only a negative result is
  // a failure.
  ASSERT_GE(sodium_init(), 0);
  const std::vector<Vector> vectors = {
      {"case 1", repeat(0x0b, 20), bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2: key shorter than the tag", bytes("Jefe"), bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case 3", repeat(0xaa, 20), repeat(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"case 4", counting_key(), repeat(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"case 5: truncated to 128 bits", repeat(0x0c, 20), bytes("Test With Truncation"),
       "a3b6167473100ee06e0c796c2955552b"},
      {"case 6: key longer than a block", repeat(0xaa, 131),
       bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"case 7: key and data longer than a block", repeat(0xaa, 131),
       bytes("This is a test using a larger than block-size key and a larger than block-size "
             "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Vector& v : vectors) {
    unsigned char tag[kAuthTagLen];
    auth_mac(v.key.data(), v.key.size(), v.data.data(), v.data.size(), tag);
    // Two hex digits stand for one byte, so the expected text sets how much of the computed tag is
    // compared: 32 bytes for 64 digits, but only the first 16 for the 32 digits of case 5. A
    // longer expected text than the tag buffer would read past its end.
    EXPECT_EQ(hex(tag, v.tag.size() / 2), v.tag) << v.name;
  }
}

// The comparison tells apart tags that differ in any one bit.
TEST(AuthMac, TagComparisonSeesEveryBit) {
  unsigned char a[kAuthTagLen], b[kAuthTagLen];
  // Fills the tag with 1, 8, 15 and so on; the cast keeps the low eight bits.
  for (size_t i = 0; i < kAuthTagLen; i++) a[i] = static_cast<unsigned char>(i * 7 + 1);
  memcpy(b, a, sizeof(a));
  // Equal tags must pass first, or a comparison that always says no would satisfy the loop below.
  EXPECT_TRUE(auth_tag_equal(a, b));
  for (size_t bit = 0; bit < 8 * kAuthTagLen; bit++) {
    // Bit 10, for example, is in byte 1 under the mask 0x04.
    b[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
    EXPECT_FALSE(auth_tag_equal(a, b)) << "bit " << bit;
    // The same XOR again restores the byte, so that each round differs from `a` in exactly one
    // bit.
    b[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
  }
}

}  // namespace
