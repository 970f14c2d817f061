/*
 * Moves descriptors through their owners and asks the kernel, by way of fcntl, which numbers are
 * still open at each step. The tests keep the raw numbers in plain ints beside the owners, so a
 * close can still be seen once the owner is gone. Failing closes are provoked with a number that
 * has already been closed.
 */
#include "owned_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "log_capture.hpp"

namespace {

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

int open_null() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

// A descriptor number that no longer names an open file.
int closed_number() {
  // The number stays free only until the next open reuses it, so nothing may open a descriptor
  // between this call and the close under test.
  int fd = open_null();
  close(fd);
  return fd;
}

TEST(OwnedFd, TheLastOwnerClosesOnceWhereverTheDescriptorMoved) {
  int a = open_null();
  int b = open_null();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  {
    OwnedFd first(a);
    OwnedFd second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), a);
    OwnedFd third(b);
    third = std::move(second);  // b closes here, a moves on
    EXPECT_FALSE(is_open(b));
    EXPECT_TRUE(is_open(a));
    EXPECT_EQ(third.get(), a);
  }
  EXPECT_FALSE(is_open(a));

  int c = open_null();
  int released;
  {
    OwnedFd owner(c);
    released = owner.release();
    EXPECT_FALSE(owner.valid());
  }
  EXPECT_EQ(released, c);
  EXPECT_TRUE(is_open(c));
  OwnedFd again(c);
  // The new descriptor is opened while c is still open, so it gets another number and the check on
  // c cannot be fooled by reuse.
  again.reset(open_null());
  EXPECT_FALSE(is_open(c));
  EXPECT_EQ(again.close(), 0);
  EXPECT_EQ(again.close(), 0);  // nothing held any more
}

TEST(OwnedFd, AFailedCloseIsLoggedOnlyWhereAsked) {
  {
    LogCapture log;
    int fd = closed_number();
    OwnedFd logged(fd);
    EXPECT_EQ(logged.close(), -1);
    EXPECT_EQ(log.dump(),
              "error: fd_close(): close(" + std::to_string(fd) + "): Bad file descriptor\n");
  }
  {
    LogCapture log;
    OwnedFd quiet(closed_number(), OwnedFd::Close::kQuiet);
    errno = 0;
    EXPECT_EQ(quiet.close(), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(log.dump(), "");
  }
}

TEST(OwnedFd, ADirectoryStreamTakesItsDescriptorOnlyWhenItExists) {
  int dir = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  {
    OwnedDir stream = dir_stream(OwnedFd(dir));
    ASSERT_TRUE(stream);
    EXPECT_EQ(dirfd(stream.get()), dir);
    EXPECT_TRUE(is_open(dir));
  }
  EXPECT_FALSE(is_open(dir));

  int file = open_null();  // no directory: fdopendir refuses it
  errno = 0;
  OwnedDir none = dir_stream(OwnedFd(file));
  EXPECT_FALSE(none);
  // The reason for the refusal must survive the closing of the descriptor.
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_FALSE(is_open(file));
}

}  // namespace
