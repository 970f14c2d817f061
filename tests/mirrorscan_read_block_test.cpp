// Whole-block positioned reads: complete blocks, the end of the device and read errors.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "devices.hpp"
#include "read_block.hpp"
#include "read_buffers.hpp"
#include "settings.hpp"
#include "testing/captured_run.hpp"
#include "testing/scratch_dir.hpp"

namespace {

using mirrorscan::bsize;
using mirrorscan::read_block;
using mirrorscan::UniqueFd;
using mirrorscan::testing::MemoryStream;
using mirrorscan::testing::pattern_byte;
using mirrorscan::testing::ScratchDir;

// Fixture with one aligned, block-sized buffer and an in-memory error stream, both new for each
// test, so the text compared at the end comes from that test's own reads.
class MirrorscanReadBlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (scratch_.path().empty()) GTEST_SKIP() << "no file system here takes O_DIRECT";
    void* memory = nullptr;
    ASSERT_EQ(::posix_memalign(&memory, mirrorscan::kBufferAlignment, bsize), 0);
    buffer_.reset(static_cast<unsigned char*>(memory));
    std::fill_n(buffer_.get(), bsize, 0xcc);
  }

  // O_DIRECT puts demands on the buffer address, the offset and the length, which is why buffer_
  // is aligned and reads go by whole blocks. A failed open leaves -1 in the result, so callers
  // check get() before use.
  UniqueFd open_direct(const std::string& path) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC));
  }

  ScratchDir scratch_;
  // Memory from posix_memalign has to go back through free(); the default delete[] of unique_ptr
  // would be wrong here.
  std::unique_ptr<unsigned char[], mirrorscan::FreeDeleter> buffer_;
  MemoryStream err_;
};

TEST_F(MirrorscanReadBlockTest, ReadsTheWholeBlockAtItsOffset) {
  const std::string path = scratch_.file("replica");
  mirrorscan::testing::write_replica(path, 3);
  const UniqueFd fd = open_direct(path);
  ASSERT_GT(fd.get(), 0);
  // The third argument is a block index: 2 stands for byte offset 2 * 65536 = 131072.
  EXPECT_EQ(read_block(fd.get(), buffer_.get(), 2, bsize, err_.file()),
            mirrorscan::kReadBlockComplete);
  // The expected value comes from the position in the file, not in the buffer: buffer byte 0 must
  // match file byte 131072.
  for (int i = 0; i < bsize; ++i) {
    ASSERT_EQ(buffer_[static_cast<std::size_t>(i)], pattern_byte(2ULL * bsize + i)) << i;
  }
  EXPECT_EQ(err_.text(), "");
}

// A device that ends inside the block gives what it has, then nothing: that is the end, not a
// complete block.
TEST_F(MirrorscanReadBlockTest, ReportsTheEndOfTheDevice) {
  const std::string path = scratch_.file("short");
  mirrorscan::testing::write_replica(path, 3);
  // Leaves 135168 bytes: block 2 keeps its first 4096, and block 3 would start past the end, at
  // 196608.
  ASSERT_EQ(::truncate(path.c_str(), 2L * bsize + 4096), 0);
  const UniqueFd fd = open_direct(path);
  ASSERT_GT(fd.get(), 0);
  for (long long block : {2, 3}) {
    EXPECT_EQ(read_block(fd.get(), buffer_.get(), block, bsize, err_.file()),
              mirrorscan::kReadBlockEof);
  }
  // Byte 4095 is the last one the file still has. It must survive the second call too, which finds
  // nothing to read for block 3.
  EXPECT_EQ(buffer_[4095], pattern_byte(2ULL * bsize + 4095));
  // The first message names the start of the block, 131072, and not 135168, where the data ran
  // out. "Success" is the system text for errno 0, since reaching the end is no error to pread().
  EXPECT_EQ(err_.text(),
            "Error reading (EOF) at offset 131072 -> pread() error: Success\n"
            "Error reading (EOF) at offset 196608 -> pread() error: Success\n");
}

TEST_F(MirrorscanReadBlockTest, ReportsReadErrorsWithTheSystemText) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const UniqueFd pipe_read(pipe_fds[0]);
  const UniqueFd pipe_write(pipe_fds[1]);
  const std::string path = scratch_.file("write-only");
  mirrorscan::testing::write_replica(path, 1);
  const UniqueFd write_only(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_GT(write_only.get(), 0);

  // A pipe has no position, so pread() fails with ESPIPE; the descriptor opened only for writing
  // fails with EBADF.
  EXPECT_EQ(read_block(pipe_read.get(), buffer_.get(), 2, bsize, err_.file()),
            mirrorscan::kReadBlockError);
  EXPECT_EQ(read_block(write_only.get(), buffer_.get(), 0, bsize, err_.file()),
            mirrorscan::kReadBlockError);
  EXPECT_EQ(err_.text(),
            "Error reading from offset 131072 -> pread() error: Illegal seek\n"
            "Error reading from offset 0 -> pread() error: Bad file descriptor\n");
}

// A block whose first read was issued elsewhere (io_uring) ends as read_block would have ended.
TEST_F(MirrorscanReadBlockTest, FinishesABlockFromTheResultOfItsFirstRead) {
  const std::string path = scratch_.file("replica");
  mirrorscan::testing::write_replica(path, 3);
  const UniqueFd fd = open_direct(path);
  ASSERT_GT(fd.get(), 0);
  // first_result is a negative errno, 0 at the end of the file, or else the number of bytes read.
  struct Case {
    long long first_result;
    int outcome;
    std::string err;
  };
  // -5 is EIO. 4096 is a short first read that leaves 61440 bytes of the block to fetch, and bsize
  // is a full one.
  const Case cases[] = {
      {-5, mirrorscan::kReadBlockError,
       "Error reading from offset 65536 -> pread() error: Input/output error\n"},
      {0, mirrorscan::kReadBlockEof,
       "Error reading (EOF) at offset 65536 -> pread() error: Success\n"},
      {4096, mirrorscan::kReadBlockComplete, ""},
      {bsize, mirrorscan::kReadBlockComplete, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_result);
    MemoryStream err;
    // What the first read brought; a short one leaves the rest to be read here.
    for (int i = 0; i < bsize; ++i) {
      // For -5 and 0 the whole buffer is filler; for 4096 only bytes 0 to 4095 hold file data, so
      // the rest must come from the call.
      buffer_[static_cast<std::size_t>(i)] =
          i < c.first_result ? pattern_byte(1ULL * bsize + i) : 0xcc;
    }
    EXPECT_EQ(mirrorscan::finish_read_block(fd.get(), buffer_.get(), 1, bsize, c.first_result,
                                            err.file()),
              c.outcome);
    EXPECT_EQ(err.text(), c.err);
    if (c.outcome != mirrorscan::kReadBlockComplete) continue;
    for (int i = 0; i < bsize; ++i) {
      ASSERT_EQ(buffer_[static_cast<std::size_t>(i)], pattern_byte(1ULL * bsize + i)) << i;
    }
  }
}

// The readers' areas: whole huge pages aligned to them, any other size to the direct-I/O
// alignment, and every block of either takes a direct read.
TEST_F(MirrorscanReadBlockTest, ReadBuffersTakeDirectReadsInEveryBlock) {
  const std::string path = scratch_.file("replica");
  const long long blocks = 3;
  mirrorscan::testing::write_replica(path, blocks);
  const UniqueFd fd = open_direct(path);
  ASSERT_GT(fd.get(), 0);
  struct Case {
    std::size_t bytes;
    std::size_t alignment;
  };
  const Case cases[] = {{2 * mirrorscan::kHugePageBytes, mirrorscan::kHugePageBytes},
                        {5 * std::size_t{bsize}, mirrorscan::kBufferAlignment}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Starts at a value other than success, so the 0 expected below must have been stored by the
    // call.
    int error = -1;
    const auto area = mirrorscan::allocate_read_buffers(c.bytes, error);
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(area.get()) % c.alignment, 0U);
    for (std::size_t at = 0; at < c.bytes; at += bsize) {
      // The area may hold more blocks than the file, so the index wraps: area block 4 is read from
      // file block 1.
      const long long block = static_cast<long long>(at / bsize) % blocks;
      ASSERT_EQ(read_block(fd.get(), area.get() + at, block, bsize, err_.file()),
                mirrorscan::kReadBlockComplete);
      // One byte per block is compared, the last: for file block 1 that is byte 131071.
      ASSERT_EQ(area[at + bsize - 1],
                pattern_byte(static_cast<unsigned long long>(block + 1) * bsize - 1));
    }
  }
  EXPECT_EQ(err_.text(), "");
}

}  // namespace
