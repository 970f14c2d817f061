// The daemon's instance lock beside its pid file: taken only on a regular
// file of its own user, which then only that user may open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "instance_lock.hpp"
#include "open_fds.hpp"
#include "other_user.hpp"
#include "temp_dir.hpp"

namespace {

class InstanceLockTest : public ::testing::Test {
 protected:
  TempDir dir_;
  const std::string pid_file_ = dir_ / "pelld.pid";
  const std::string lock_ = pid_file_ + ".lock";
};

TEST_F(InstanceLockTest, TakenOnceAndProbed) {
  EXPECT_EQ(instance_lock_probe(pid_file_), InstanceLock::kFree) << "no file yet";
  // A looser mode left from before is tightened.
  write_file(lock_, "");
  ASSERT_EQ(chmod(lock_.c_str(), 0644), 0);
  std::string error;
  int fd = instance_lock_take(pid_file_, error);
  ASSERT_GE(fd, 0) << error;
  struct stat st;
  ASSERT_EQ(lstat(lock_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(instance_lock_probe(pid_file_), InstanceLock::kHeld);
  EXPECT_EQ(instance_lock_take(pid_file_, error), -1) << "a second daemon";
  close(fd);
  EXPECT_EQ(instance_lock_probe(pid_file_), InstanceLock::kFree);
}

// Whatever else is at the name is refused with a reason, never locked.
TEST_F(InstanceLockTest, AnythingButOurRegularFileIsRefused) {
  if (std::string why = other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string target = dir_ / "target";
  write_file(target, "");
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string error;
  } cases[] = {
      {"a link", [&] { ASSERT_EQ(symlink(target.c_str(), lock_.c_str()), 0); },
       "open(" + lock_ + "): Too many levels of symbolic links"},
      {"another user's file",
       [&] {
         write_file(lock_, "");
         ASSERT_TRUE(give_to_other_user(lock_));
       },
       lock_ + " is not a regular file of uid 0"},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(lock_.c_str(), 0600), 0); },
       lock_ + " is not a regular file of uid 0"},
  };
  for (const Case& c : cases) {
    c.plant();
    std::string error;
    EXPECT_EQ(instance_lock_take(pid_file_, error), -2) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
    ASSERT_EQ(unlink(lock_.c_str()), 0);
  }
  struct stat st;
  ASSERT_EQ(lstat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "a link's target is left alone";
}

// Only a lock taken keeps its descriptor: a lock held elsewhere, a file
// refused after it was opened, and every probe close what they opened.
TEST_F(InstanceLockTest, OnlyATakenLockKeepsADescriptor) {
  const size_t before = open_fd_count();
  EXPECT_EQ(instance_lock_probe(pid_file_), InstanceLock::kFree);
  std::string error;
  int fd = instance_lock_take(pid_file_, error);
  ASSERT_GE(fd, 0) << error;
  EXPECT_EQ(open_fd_count(), before + 1);
  EXPECT_EQ(instance_lock_take(pid_file_, error), -1);
  EXPECT_EQ(instance_lock_probe(pid_file_), InstanceLock::kHeld);
  EXPECT_EQ(open_fd_count(), before + 1);
  close(fd);
  ASSERT_EQ(unlink(lock_.c_str()), 0);
  ASSERT_EQ(mkfifo(lock_.c_str(), 0600), 0);
  EXPECT_EQ(instance_lock_take(pid_file_, error), -2);
  EXPECT_EQ(instance_lock_probe(pid_file_), InstanceLock::kUnknown);
  EXPECT_EQ(open_fd_count(), before);
}

}  // namespace
