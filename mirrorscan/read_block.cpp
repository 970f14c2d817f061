#include "read_block.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "invariant.hpp"

namespace mirrorscan {

int read_block(int devfd, unsigned char* data, long long block, int bsize, std::FILE* err) {
  MIRRORSCAN_ASSERT(devfd > 0 && data != nullptr && bsize > 0);
  const auto size = static_cast<std::size_t>(bsize);
  const unsigned long long offset = static_cast<unsigned long long>(block) * size;
  std::size_t done = 0;
  while (done < size) {
    // The end of the device sets no error number; clear it so the EOF line is predictable.
    errno = 0;
    const ssize_t got = ::pread(devfd, data + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      std::fprintf(err, "Error reading from offset %llu -> pread() error: %s\n", offset,
                   std::strerror(errno));
      return kReadBlockError;
    }
    if (got == 0) {
      std::fprintf(err, "Error reading (EOF) at offset %llu -> pread() error: %s\n", offset,
                   std::strerror(errno));
      return kReadBlockEof;
    }
    done += static_cast<std::size_t>(got);
  }
  return kReadBlockComplete;
}

}  // namespace mirrorscan
