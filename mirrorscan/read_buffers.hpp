#pragma once

// Memory that direct-I/O block reads land in.

#include <cstddef>
#include <memory>

#include "devices.hpp"

namespace mirrorscan {

// The size of a transparent huge page on the machines we run on.
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// bytes of memory aligned for direct I/O. An area of whole huge pages is aligned to them and
// asked to be backed by them, which the kernel may refuse (no THP, or none free) without harm.
// nullptr, with the error number in error, when no memory can be had.
[[nodiscard]] std::unique_ptr<unsigned char[], FreeDeleter> allocate_read_buffers(std::size_t bytes,
                                                                                  int& error);

}  // namespace mirrorscan
