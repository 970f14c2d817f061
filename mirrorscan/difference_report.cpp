/*
 * Compares two copies of a block and formats what differs for the stream it is given. The offset
 * from first_difference is what the printers take as first_byte. No state is kept between calls,
 * and the dump picks words or a single byte by how close that offset lies to the block's end.
 */
#include "difference_report.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "mirrorscan_assert.hpp"
#include "settings.hpp"

namespace mirrorscan {
namespace {

constexpr int kWordsShown = 4;
constexpr int kWordBytes = 4;
// A difference in the last 16 bytes of a block is shown byte by byte.
constexpr int kTailStart = bsize - kWordsShown * kWordBytes;

// Built byte by byte, so offset needs no alignment and the host's byte order does not matter:
// bytes 01 02 03 04 give 0x4030201. Widening before the shift keeps a high top byte out of the
// sign bit of an int.
unsigned word_at(std::span<const unsigned char> data, int offset) {
  const auto at = static_cast<std::size_t>(offset);
  return static_cast<unsigned>(std::uint32_t{data[at]} | std::uint32_t{data[at + 1]} << 8 |
                               std::uint32_t{data[at + 2]} << 16 |
                               std::uint32_t{data[at + 3]} << 24);
}

void print_words(std::FILE* err, int first_byte, std::span<const unsigned char> expect,
                 std::span<const unsigned char> read) {
  const int b = first_byte;
  std::fprintf(err,
               ">>> EXPECT_BUF[%d]: 0x%x 0x%x 0x%x 0x%x   ---  READ_BUF[%d]: 0x%x 0x%x 0x%x 0x%x "
               "!\n\n",
               b, word_at(expect, b), word_at(expect, b + 4), word_at(expect, b + 8),
               word_at(expect, b + 12), b, word_at(read, b), word_at(read, b + 4),
               word_at(read, b + 8), word_at(read, b + 12));
}

void print_bytes(std::FILE* err, int first_byte, std::span<const unsigned char> expect,
                 std::span<const unsigned char> read) {
  const auto at = static_cast<std::size_t>(first_byte);
  std::fprintf(err, ">>> EXPECT_BUF[%d]: %c ---  READ_BUF[%d]: %c !\n\n", first_byte, expect[at],
               first_byte, read[at]);
}

}  // namespace

std::optional<int> first_difference(std::span<const unsigned char> expect,
                                    std::span<const unsigned char> read) {
  // Both comparisons below run for expect's length, so a shorter read would be overrun.
  MIRRORSCAN_ASSERT(expect.size() == read.size());
  // Nearly every block is equal: memcmp settles that at memory speed, and only a differing
  // block pays for the byte-by-byte search.
  if (std::memcmp(expect.data(), read.data(), expect.size()) == 0) return std::nullopt;
  const auto [at_expect, at_read] = std::mismatch(expect.begin(), expect.end(), read.begin());
  if (at_expect == expect.end()) return std::nullopt;
  return static_cast<int>(at_expect - expect.begin());
}

void print_fidelity_failure(std::FILE* err, int cycle, long long block, const char* expect_path,
                            const char* read_path, int first_byte) {
  // The byte address is that of the block's start; the differing byte lies first_byte further on.
  std::fprintf(err,
               "DATA FIDELITY TEST: [Cycle: %d] Failure @ block: %lld Devs: %s vs. %s (Block byte "
               "addr: %lld - First Byte: %d of %d) !\n",
               cycle, block, expect_path, read_path, block * bsize, first_byte, bsize);
}

void print_retry(std::FILE* err, long long block, int retry) {
  std::fprintf(err, "\nRetrying Data Check @ Block %lld (Retry No. %d)...\n\n", block, retry);
}

void print_lasting_difference(std::FILE* err, int first_byte, std::span<const unsigned char> expect,
                              std::span<const unsigned char> read) {
  // kTailStart comes from bsize, not from the spans, so the bounds below hold only for whole
  // blocks.
  MIRRORSCAN_ASSERT(expect.size() == static_cast<std::size_t>(bsize) &&
                    read.size() == expect.size());
  // The largest offset shown as words is bsize - 17, whose last word ends at bsize - 2, inside the
  // block.
  if (first_byte < kTailStart) {
    print_words(err, first_byte, expect, read);
  } else {
    print_bytes(err, first_byte, expect, read);
  }
}

}  // namespace mirrorscan
