/*
 * Checks how msleep() treats signals and how rm_fr() deletes a directory tree. The signal tests
 * pair a record of the requested sleeps with a helper thread that signals the sleeping thread
 * part-way, then compare the return code, the requests and the handler's count. The deletion tests
 * build small trees and look at what is left on disk and, in some, at the captured log. The mount
 * point case runs in a forked child, which reports a failing step through its exit code.
 */
#include "misc.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "log_capture.hpp"
#include "sleep_requests.hpp"
#include "temp_dir.hpp"

namespace {

// Shared by the handler and the test bodies. Each DelayedSignal sets it back to 0, so two of them
// must not overlap.
std::atomic<int> handled{0};
void count_signal(int) { handled++; }

// Sends `sig` to the calling thread after `delay_ms`, with a counting handler
// installed without SA_RESTART.
struct DelayedSignal {
  DelayedSignal(int sig, int delay_ms) : sig_(sig) {
    handled = 0;
    struct sigaction sa = {};
    sa.sa_handler = count_signal;
    sigemptyset(&sa.sa_mask);
    // The handler goes in before the thread starts; a SIGTERM or SIGUSR1 arriving without one
    // would end the process.
    sigaction(sig, &sa, &old_);
    // Taken here, in the thread that will sleep; inside the lambda pthread_self() would name the
    // helper.
    pthread_t target = pthread_self();
    thread_ = std::thread([=] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      pthread_kill(target, sig);
    });
  }
  ~DelayedSignal() {
    // Joining first makes sure the signal has been sent before the old handling returns; restored
    // earlier, a late SIGTERM could end the process.
    thread_.join();
    sigaction(sig_, &old_, nullptr);
  }
  int sig_;
  struct sigaction old_;
  std::thread thread_;
};

std::pair<time_t, long> parts(const struct timespec& t) { return {t.tv_sec, t.tv_nsec}; }

TEST(Msleep, SleepsTheWholeTimeThroughStopSignals) {
  SleepRequests sleeps;
  int rc;
  {
    DelayedSignal term(SIGTERM, 100);
    rc = msleep(400);
    // The handler runs only once the mask is restored.
    EXPECT_EQ(handled.load(), 1);
  }
  // One uninterrupted sleep of the whole time: nanosleep returns 0 only then.
  EXPECT_EQ(rc, 0);
  // A single request of 400 ms rules out a sleep cut at 100 ms and resumed for the remaining 300.
  EXPECT_EQ(sleeps.ms(), std::vector<long>{400});
}

TEST(Msleep, ForcePingSignalEndsItEarly) {
  SleepRequests sleeps;
  DelayedSignal usr1(SIGUSR1, 100);
  // -EINTR: the sleep ended before its time, and is not taken up again.
  EXPECT_EQ(msleep(2000), -EINTR);
  EXPECT_EQ(sleeps.ms(), std::vector<long>{2000});
  EXPECT_EQ(handled.load(), 1);
}

TEST(Msleep, SplitsSecondsAndRefusesNegative) {
  SleepRequests sleeps;
  EXPECT_EQ(msleep(0), 0);
  EXPECT_EQ(msleep(1050), 0);
  EXPECT_EQ(msleep(-1), -EINVAL);
  ASSERT_GE(sleeps.all().size(), 2u);
  EXPECT_EQ(parts(sleeps.all()[0]), (std::pair<time_t, long>{0, 0}));
  // 1050 ms must be split, as nanosleep refuses a nanosecond part of a full second or more.
  EXPECT_EQ(parts(sleeps.all()[1]), (std::pair<time_t, long>{1, 50000000}));
  sigset_t mask;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGTERM));  // the mask is restored
}

TEST(RmFr, RemovesTreeButNeverLinkTargets) {
  TempDir dir;
  std::string outside = dir / "outside";
  mkdir(outside.c_str(), 0755);
  write_file(outside + "/keep", "data");
  std::string root = dir / "tree";
  mkdir(root.c_str(), 0755);
  mkdir((root + "/a").c_str(), 0755);
  mkdir((root + "/a/b").c_str(), 0755);
  write_file(root + "/a/b/file", "x");
  write_file(root + "/top", "y");
  // Seen from tree/a, this link leads to the real outside directory, so a walk that followed it
  // would delete keep.
  symlink("../../outside", (root + "/a/dirlink").c_str());
  symlink((outside + "/keep").c_str(), (root + "/filelink").c_str());
  symlink("/nowhere", (root + "/dangling").c_str());

  LogCapture log;
  EXPECT_EQ(rm_fr(root.c_str()), 0);
  EXPECT_FALSE(path_exists(root));
  EXPECT_EQ(read_file(outside + "/keep"), "data");
  EXPECT_TRUE(log.has("debug: rm_fn(): unlink(" + root + "/a/b/file): 0")) << log.dump();
  EXPECT_TRUE(log.has("debug: rm_fn(): rmdir(" + root + "): 0")) << log.dump();
  EXPECT_EQ(log.at(LOG_ERR).size(), 0u);
}

TEST(RmFr, RefusesWhatIsNotADirectory) {
  TempDir dir;
  write_file(dir / "file", "x");
  // The link leads to the directory that holds it; following it would delete the test's own files.
  symlink(dir.path().c_str(), (dir / "link").c_str());
  LogCapture log;
  // A missing path counts as already removed: 0, and no log line.
  EXPECT_EQ(rm_fr((dir / "missing").c_str()), 0);
  EXPECT_EQ(log.dump(), "");
  EXPECT_EQ(rm_fr((dir / "file").c_str()), -2);
  EXPECT_EQ(rm_fr((dir / "link").c_str()), -2);
  EXPECT_EQ(log.dump(), "error: rm_fr(): " + (dir / "file") + " not a directory!\n" +
                            "error: rm_fr(): " + (dir / "link") + " not a directory!\n");
  EXPECT_TRUE(path_exists(dir / "file"));
  EXPECT_TRUE(path_exists(dir / "link"));

  mkdir((dir / "empty").c_str(), 0755);
  EXPECT_EQ(rm_fr((dir / "empty").c_str()), 0);
  EXPECT_FALSE(path_exists(dir / "empty"));
}

// A mounted file system inside the tree is not entered, so its mount point
// and everything above it stay.
TEST(RmFr, StopsAtAMountPoint) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  TempDir dir;
  std::string root = dir / "tree";
  std::string mnt = root + "/mnt";
  mkdir(root.c_str(), 0755);
  mkdir(mnt.c_str(), 0755);
  write_file(root + "/before", "x");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves by _exit throughout, which skips the destructor of dir and the rest of the
  // test program.
  if (child == 0) {
    // A private mount namespace: the mount vanishes with the child.
    if (unshare(CLONE_NEWNS) != 0) _exit(10);
    // Without this, a mount made under a shared root would spread to the parent's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(11);
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) _exit(12);
    int fd = open((mnt + "/inside").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) _exit(13);
    close(fd);
    if (rm_fr(root.c_str()) != -1) _exit(14);
    struct stat st;
    if (lstat((mnt + "/inside").c_str(), &st) != 0) _exit(15);
    if (lstat((root + "/before").c_str(), &st) == 0) _exit(16);  // removed before the failure
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // Only a child that ended normally has an exit code. 10 to 13 mean the setup failed, 14 a wrong
  // result from rm_fr(), 15 and 16 the wrong files left behind.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "child step failed";
}

}  // namespace
