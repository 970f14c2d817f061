#pragma once

// The order in which the positions of the range map to block addresses.

#include <cstdio>
#include <optional>
#include <span>
#include <vector>

namespace mirrorscan {

// Exchanges entries a and b and returns 1; returns 0 and changes nothing when either index is
// not below the table's length.
int swap_chunks(std::span<unsigned long long> rearr_chunk_tbl, unsigned long long a,
                unsigned long long b);

class BlockOrder {
 public:
  // For the chunk order, max_block must be a whole number of chunks (the start-up ensures it).
  BlockOrder(int read_order, unsigned long long max_block);

  // The block address to read at position idx (below max_block). The chunk order builds its
  // table on the first call and keeps it; std::nullopt when the table cannot be allocated,
  // after saying so on err.
  [[nodiscard]] std::optional<long long> get_block_addr_from_idx(long long idx, std::FILE* err);

 private:
  bool build_chunk_table(std::FILE* err);

  int read_order_;
  unsigned long long max_block_;
  unsigned long long rearr_chunk_cnt_;
  std::vector<unsigned long long> rearr_chunk_tbl_;
};

}  // namespace mirrorscan
