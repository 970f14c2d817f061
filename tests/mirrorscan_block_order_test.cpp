// The order in which positions of the range become block addresses.

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "block_order.hpp"
#include "settings.hpp"

namespace {

using mirrorscan::BlockOrder;
using mirrorscan::kChunkBlocks;

// Positions run from staddr up to but not including max_block, so a start address skips positions,
// not the lowest blocks. A position without a block address fails the test but does not end the
// walk.
std::vector<long long> walk(BlockOrder& order, long long staddr, long long max_block) {
  std::vector<long long> blocks;
  for (long long p = staddr; p < max_block; ++p) {
    const auto block = order.get_block_addr_from_idx(p, stderr);
    EXPECT_TRUE(block.has_value());
    // The -1 keeps one entry per position, so later entries stay aligned with the expected list,
    // and -1 matches no block in it.
    blocks.push_back(block.value_or(-1));
  }
  return blocks;
}

// Half-open range: ascending(5, 16) gives the eleven values 5 to 15. from must not exceed to,
// because a negative difference would turn into a huge size in the cast.
std::vector<long long> ascending(long long from, long long to) {
  std::vector<long long> blocks(static_cast<std::size_t>(to - from));
  std::iota(blocks.begin(), blocks.end(), from);
  return blocks;
}

// The blocks of whole chunks, visited chunk by chunk in the order given.
std::vector<long long> chunks_in_order(const std::vector<long long>& chunks) {
  std::vector<long long> blocks;
  for (long long chunk : chunks) {
    for (unsigned long long i = 0; i < kChunkBlocks; ++i) {
      // The casts keep the arithmetic signed. With 60 blocks to a chunk, chunk 3 and i = 5 give
      // block 185.
      blocks.push_back(chunk * static_cast<long long>(kChunkBlocks) + static_cast<long long>(i));
    }
  }
  return blocks;
}

// Takes the list by value, so the caller's full order stays intact for other cases. staddr must
// lie between 0 and the list's size. Dropping 70 entries from the order 3, 1, 2, 0 removes chunk 3
// and ten blocks of chunk 1, so the walk begins at block 70.
std::vector<long long> from_position(std::vector<long long> blocks, long long staddr) {
  blocks.erase(blocks.begin(), blocks.begin() + staddr);
  return blocks;
}

struct OrderCase {
  std::string name;
  int read_order;
  long long max_block;
  long long staddr;
  std::vector<long long> expected;
};

std::vector<OrderCase> order_cases() {
  // Seen as exchanges in an ascending table, 0 swaps with 9, 2 with 7 and 4 with 5, while 1, 3, 6
  // and 8 stay in place.
  const std::vector<long long> ten_chunks = chunks_in_order({9, 1, 7, 3, 5, 4, 6, 2, 8, 0});
  const std::vector<long long> four_chunks = chunks_in_order({3, 1, 2, 0});
  return {
      {"Sequential", 1, 16, 0, ascending(0, 16)},
      {"SequentialFromStart", 1, 16, 5, ascending(5, 16)},
      {"Reverse", 2, 16, 0, {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
      // The start skips the first positions, so the lowest blocks are still read.
      {"ReverseFromStart", 2, 16, 3, {12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
      {"ChunksOneChunkIsSequential", 3, 60, 0, ascending(0, 60)},
      {"ChunksThreeChunksAreSequential", 3, 180, 0, ascending(0, 180)},
      {"ChunksThreeChunksFromStart", 3, 180, 7, ascending(7, 180)},
      {"ChunksFour", 3, 240, 0, four_chunks},
      {"ChunksFourFromStart", 3, 240, 70, from_position(four_chunks, 70)},
      {"ChunksFive", 3, 300, 0, chunks_in_order({4, 1, 2, 3, 0})},
      {"ChunksTen", 3, 600, 0, ten_chunks},
      {"ChunksTenFromStart", 3, 600, 125, from_position(ten_chunks, 125)},
  };
}

// Names the case in failure messages instead of dumping its bytes.
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class MirrorscanBlockOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(MirrorscanBlockOrderTest, VisitsBlocksInOrder) {
  const OrderCase& c = GetParam();
  // The order is built from the whole range; the start address goes to walk alone.
  BlockOrder order(c.read_order, static_cast<unsigned long long>(c.max_block));
  EXPECT_EQ(walk(order, c.staddr, c.max_block), c.expected);
}

INSTANTIATE_TEST_SUITE_P(SmallRanges, MirrorscanBlockOrderTest, ::testing::ValuesIn(order_cases()),
                         [](const auto& info) { return info.param.name; });

// Every cycle reads the same order, and every block of the range exactly once.
TEST(MirrorscanChunkOrderTest, IsAFixedPermutationOfTheRange) {
  // Four is the smallest count here because three chunks are still read in ascending order, which
  // would fail the last check of the loop.
  for (long long chunks : {4, 7, 12, 31, 100}) {
    SCOPED_TRACE("chunks " + std::to_string(chunks));
    const long long max_block = chunks * static_cast<long long>(kChunkBlocks);
    BlockOrder order(3, static_cast<unsigned long long>(max_block));
    const std::vector<long long> first = walk(order, 0, max_block);
    EXPECT_EQ(walk(order, 0, max_block), first);
    // A second object must agree with the first, so the order depends on the range and not on
    // per-object state.
    BlockOrder other(3, static_cast<unsigned long long>(max_block));
    EXPECT_EQ(walk(other, 0, max_block), first);
    std::vector<long long> sorted = first;
    std::sort(sorted.begin(), sorted.end());
    // Equality after sorting rules out both a missing and a repeated block.
    EXPECT_EQ(sorted, ascending(0, max_block));
    EXPECT_NE(first, ascending(0, max_block));
  }
}

TEST(MirrorscanSwapChunksTest, SwapsOnlyIndexesInsideTheTable) {
  struct Case {
    unsigned long long a;
    unsigned long long b;
    int result;
    std::vector<unsigned long long> table;
  };
  // The table has four entries, so 4 is the first index outside it, tried on either side. ~0ULL
  // would wrap to 0 in a bound check that adds one. A refused swap returns 0 and leaves the table
  // as it was.
  const std::vector<Case> cases{
      {0, 3, 1, {3, 1, 2, 0}}, {2, 2, 1, {0, 1, 2, 3}},     {1, 4, 0, {0, 1, 2, 3}},
      {4, 1, 0, {0, 1, 2, 3}}, {~0ULL, 0, 0, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    std::vector<unsigned long long> table{0, 1, 2, 3};
    EXPECT_EQ(mirrorscan::swap_chunks(table, c.a, c.b), c.result) << c.a << "," << c.b;
    EXPECT_EQ(table, c.table) << c.a << "," << c.b;
  }
}

}  // namespace
