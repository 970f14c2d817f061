#include "block_order.hpp"

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "mirrorscan_assert.hpp"
#include "settings.hpp"

namespace mirrorscan {
namespace {

// Up to this many chunks the chunk order is plain sequential and needs no table.
constexpr unsigned long long kMaxSequentialChunks = 3;

}  // namespace

int swap_chunks(std::span<unsigned long long> rearr_chunk_tbl, unsigned long long a,
                unsigned long long b) {
  if (a >= rearr_chunk_tbl.size() || b >= rearr_chunk_tbl.size()) return 0;
  std::swap(rearr_chunk_tbl[a], rearr_chunk_tbl[b]);
  return 1;
}

BlockOrder::BlockOrder(int read_order, unsigned long long max_block)
    : read_order_(read_order), max_block_(max_block), rearr_chunk_cnt_(max_block / kChunkBlocks) {
  MIRRORSCAN_ASSERT(read_order >= kReadOrderSequential && read_order <= kReadOrderRandomChunks);
  MIRRORSCAN_ASSERT(read_order != kReadOrderRandomChunks || max_block % kChunkBlocks == 0);
}

// Every other chunk from the front trades places with its mirror from the back: a fixed
// scattering, the same in every run, that needs no random numbers.
bool BlockOrder::build_chunk_table(std::FILE* err) {
  try {
    rearr_chunk_tbl_.resize(rearr_chunk_cnt_);
  } catch (const std::bad_alloc&) {
    std::fprintf(err, "Unable to alloc memory for chunk_tbl, error: %s\n", std::strerror(ENOMEM));
    return false;
  }
  for (unsigned long long i = 0; i < rearr_chunk_cnt_; ++i) rearr_chunk_tbl_[i] = i;
  for (unsigned long long j = 0; j < rearr_chunk_cnt_ / 2; j += 2) {
    swap_chunks(rearr_chunk_tbl_, j, rearr_chunk_cnt_ - 1 - j);
  }
  return true;
}

std::optional<long long> BlockOrder::get_block_addr_from_idx(long long idx, std::FILE* err) {
  const auto position = static_cast<unsigned long long>(idx);
  MIRRORSCAN_ASSERT(position < max_block_);
  switch (read_order_) {
    case kReadOrderSequential:
      return idx;
    case kReadOrderReverse:
      return static_cast<long long>(max_block_ - position - 1);
    default:
      break;
  }
  if (rearr_chunk_cnt_ <= kMaxSequentialChunks) return idx;
  if (rearr_chunk_tbl_.empty() && !build_chunk_table(err)) return std::nullopt;
  const unsigned long long chunk = rearr_chunk_tbl_[position / kChunkBlocks];
  return static_cast<long long>(chunk * kChunkBlocks + position % kChunkBlocks);
}

}  // namespace mirrorscan
