#pragma once

// Finding where two copies of a block differ, and the lines that report it.

#include <cstdio>
#include <optional>
#include <span>

namespace mirrorscan {

// Byte offset of the first difference, or std::nullopt when the copies are equal. Both spans
// have the same length.
std::optional<int> first_difference(std::span<const unsigned char> expect,
                                    std::span<const unsigned char> read);

void print_fidelity_failure(std::FILE* err, int cycle, long long block, const char* expect_path,
                            const char* read_path, int first_byte);

void print_retry(std::FILE* err, long long block, int retry);

// The differing data of a lasting difference: four little-endian 32-bit words of each copy from
// first_byte on, or the single byte of each when fewer than 16 bytes remain in the block.
void print_lasting_difference(std::FILE* err, int first_byte, std::span<const unsigned char> expect,
                              std::span<const unsigned char> read);

}  // namespace mirrorscan
