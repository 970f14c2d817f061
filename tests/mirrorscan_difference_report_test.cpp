// Where two copies of a block first differ, and how a lasting difference is shown.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "difference_report.hpp"
#include "settings.hpp"
#include "testing/captured_run.hpp"

namespace {

using mirrorscan::bsize;
using mirrorscan::testing::MemoryStream;

using Block = std::vector<unsigned char>;

// A full block of bsize bytes; the offsets in the cases reach 65535, its last byte.
Block zero_block() { return Block(static_cast<std::size_t>(bsize), 0); }

TEST(MirrorscanFirstDifferenceTest, FindsTheFirstDifferingByte) {
  struct Case {
    std::vector<int> changed;  // offsets changed in the second copy
    std::optional<int> first;
  };
  // Equal blocks give no offset rather than 0, since 0 is a valid result. The last row lists its
  // offsets out of order: the lowest, 100, must be reported, not the first one changed.
  const Case cases[] = {
      {{}, std::nullopt},
      {{0}, 0},
      {{65535}, 65535},
      {{4000, 100, 60000}, 100},
  };
  for (const Case& c : cases) {
    const Block expect = zero_block();
    Block read = zero_block();
    for (int offset : c.changed) read[static_cast<std::size_t>(offset)] = 0x5a;
    EXPECT_EQ(mirrorscan::first_difference(expect, read), c.first);
  }
}

TEST(MirrorscanPrintLastingDifferenceTest, ShowsWordsWhileSixteenBytesRemainThenOneCharacter) {
  struct Case {
    int first_byte;
    std::string text;
  };
  // The bytes 41 42 43 44 read as 0x44434241, and 'z' (0x7a) in the first place turns that into
  // 0x4443427a. Offset 65519 is the last one shown as words; from 65520 on a single character is
  // printed.
  const Case cases[] = {
      // Four words each, as little-endian numbers, so the first byte is the lowest digit pair.
      {100,
       ">>> EXPECT_BUF[100]: 0x44434241 0x48474645 0x4c4b4a49 0x504f4e4d   ---  "
       "READ_BUF[100]: 0x4443427a 0x48474645 0x4c4b4a49 0x504f4e4d !\n\n"},
      {65519,
       ">>> EXPECT_BUF[65519]: 0x44434241 0x48474645 0x4c4b4a49 0x504f4e4d   ---  "
       "READ_BUF[65519]: 0x4443427a 0x48474645 0x4c4b4a49 0x504f4e4d !\n\n"},
      {65520, ">>> EXPECT_BUF[65520]: A ---  READ_BUF[65520]: z !\n\n"},
      {65535, ">>> EXPECT_BUF[65535]: A ---  READ_BUF[65535]: z !\n\n"},
  };
  for (const Case& c : cases) {
    Block expect = zero_block();
    const std::string letters = "ABCDEFGHIJKLMNOP";
    // The second condition stops at the end of the block: from 65535 just the letter A fits.
    for (std::size_t i = 0; i < letters.size() && c.first_byte + i < expect.size(); ++i) {
      expect[static_cast<std::size_t>(c.first_byte) + i] = static_cast<unsigned char>(letters[i]);
    }
    // Copied after the letters are in place, so the two blocks differ in exactly one byte.
    Block read = expect;
    read[static_cast<std::size_t>(c.first_byte)] = 'z';
    MemoryStream err;
    mirrorscan::print_lasting_difference(err.file(), c.first_byte, expect, read);
    EXPECT_EQ(err.text(), c.text);
  }
}

}  // namespace
