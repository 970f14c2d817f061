#include "read_block.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mirrorscan_assert.hpp"

namespace mirrorscan {
namespace {

// Returned by take_result while bytes are still missing.
constexpr int kBytesMissing = -1;

// Adds one read's result (bytes, or minus the error number) to done, or reports why the block
// cannot be read.
int take_result(long long result, unsigned long long offset, std::size_t& done, std::FILE* err) {
  if (result < 0) {
    std::fprintf(err, "Error reading from offset %llu -> pread() error: %s\n", offset,
                 std::strerror(static_cast<int>(-result)));
    return kReadBlockError;
  }
  if (result == 0) {
    // The end of the device sets no error number, so the line always shows that of none.
    std::fprintf(err, "Error reading (EOF) at offset %llu -> pread() error: %s\n", offset,
                 std::strerror(0));
    return kReadBlockEof;
  }
  done += static_cast<std::size_t>(result);
  return kBytesMissing;
}

// Reads until size bytes have arrived, each read asking for the bytes still missing.
int read_rest(int devfd, unsigned char* data, unsigned long long offset, std::size_t size,
              std::size_t done, std::FILE* err) {
  while (done < size) {
    const ssize_t got = ::pread(devfd, data + done, size - done, static_cast<off_t>(offset + done));
    const int outcome = take_result(got < 0 ? -errno : got, offset, done, err);
    if (outcome != kBytesMissing) return outcome;
  }
  return kReadBlockComplete;
}

}  // namespace

int read_block(int devfd, unsigned char* data, long long block, int bsize, std::FILE* err) {
  MIRRORSCAN_ASSERT(devfd > 0 && data != nullptr && bsize > 0);
  const auto size = static_cast<std::size_t>(bsize);
  return read_rest(devfd, data, static_cast<unsigned long long>(block) * size, size, 0, err);
}

int finish_read_block(int devfd, unsigned char* data, long long block, int bsize,
                      long long first_result, std::FILE* err) {
  MIRRORSCAN_ASSERT(devfd > 0 && data != nullptr && bsize > 0 && first_result <= bsize);
  const auto size = static_cast<std::size_t>(bsize);
  const unsigned long long offset = static_cast<unsigned long long>(block) * size;
  std::size_t done = 0;
  const int outcome = take_result(first_result, offset, done, err);
  if (outcome != kBytesMissing) return outcome;
  return read_rest(devfd, data, offset, size, done, err);
}

}  // namespace mirrorscan
