#pragma once

// One positioned read of a whole block.

#include <cstdio>

namespace mirrorscan {

inline constexpr int kReadBlockError = 0;
inline constexpr int kReadBlockComplete = 1;
inline constexpr int kReadBlockEof = 2;

// Reads bsize bytes at block * bsize into data, asking again for whatever a short read left
// missing. kReadBlockComplete, kReadBlockError (an interrupted read is an error too) or
// kReadBlockEof; failures are reported on err. devfd must be above 0, data non-null and
// bsize above 0.
[[nodiscard]] int read_block(int devfd, unsigned char* data, long long block, int bsize,
                             std::FILE* err);

// Goes on with a block read whose first read, issued some other way, returned first_result
// (bytes, or minus the error number): the outcome and the lines are those of read_block.
[[nodiscard]] int finish_read_block(int devfd, unsigned char* data, long long block, int bsize,
                                    long long first_result, std::FILE* err);

}  // namespace mirrorscan
