#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config.hpp"
#include "log_capture.hpp"
#include "no_descriptor_left.hpp"
#include "object.hpp"
#include "other_user.hpp"
#include "process.hpp"
#include "sleep_requests.hpp"
#include "small_fs.hpp"
#include "store_fixture.hpp"
#include "store_tree.hpp"
#include "temp_dir.hpp"
#include "wire_message.hpp"

// Lets a test make fsync fail for one path: the test build's own fsync stands
// in for the C library's.
namespace {
std::string fail_fsync_path;
}

// Being defined in the test executable, this symbol is found before the C library's, so fsync()
// calls from the code under test land here. While fail_fsync_path is empty they pass straight
// through.
extern "C" int fsync(int fd) {
  using Fn = int (*)(int);
  // RTLD_NEXT looks past this definition to the next fsync in load order; a plain call by name
  // would recurse. The static limits the lookup to the first call.
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fsync"));
  if (!fail_fsync_path.empty()) {
    char link[64], target[4096];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    // A descriptor carries no name, so the path comes from its /proc link. readlink() adds no
    // terminator, which is why the string is built from n bytes. The configured path must be in
    // resolved form, without symlinks, to match.
    ssize_t n = readlink(link, target, sizeof(target) - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == fail_fsync_path) {
      errno = EIO;
      return -1;
    }
  }
  return real(fd);
}

namespace {

std::string pid_text(pid_t pid) { return std::to_string(pid) + "\n"; }

// Another process that takes the lock and stays alive holding it (the lock
// is the file) until the test ends.
class OtherHolder {
 public:
  // The child tries the lock with timeout 0 and reports 'y' or 'n' through the pipe. The parent
  // blocks in read() until then, so after a 'y' the lock file is in place when the constructor
  // returns.
  explicit OtherHolder(const std::string& path) {
    int ready[2];
    EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      char ok = PathLock(path.c_str(), 0) == 0 ? 'y' : 'n';
      (void)!write(ready[1], &ok, 1);
      pause();
      // Leaves without running the exit handlers and static destructors copied from the parent by
      // the fork.
      _exit(0);
    }
    close(ready[1]);
    char ok = 0;
    EXPECT_EQ(read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y');
    close(ready[0]);
  }
  // SIGKILL gives the child no chance to unlock, so its lock file stays behind unless something
  // else removed it. Without waitpid() the process would linger as a zombie.
  ~OtherHolder() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  OtherHolder(const OtherHolder&) = delete;
  OtherHolder& operator=(const OtherHolder&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// Log of an attempt that times out: the opening line, one line per sleep, then the timeout line.
// Sleeps {50, 100} make four lines, an empty list two. It does not fit timeouts of 0 or less,
// which log the opening line alone.
std::vector<std::string> contention_lines(const std::string& path, std::vector<int> sleeps) {
  std::vector<std::string> lines = {"info: PathLock(): Lock " + path};
  for (int ms : sleeps)
    lines.push_back("notice: PathLock(): Contention on " + path + ", sleep " + std::to_string(ms) +
                    "ms");
  lines.push_back("notice: PathLock(): Timed out locking " + path);
  return lines;
}

class PathLockTest : public ::testing::Test {
 protected:
  NoDescriptorLeft no_descriptor_left_;  // first: checked after the holder went
  // Takes the lock in a live process of its own; returns its pid.
  pid_t hold_in_other_process(const std::string& path) {
    holder_ = std::make_unique<OtherHolder>(path);
    return holder_->pid();
  }

  // The order matters: lock_ is initialized from dir_, and destruction runs in reverse, so the
  // holder process is gone before the temporary directory.
  TempDir dir_;
  std::string lock_ = dir_ / "LOCK";
  std::unique_ptr<OtherHolder> holder_;
  LogCapture log_;
};

TEST_F(PathLockTest, FreeLockHoldsOurPidUntilUnlocked) {
  ASSERT_EQ(PathLock(lock_.c_str(), 750), 0);
  EXPECT_EQ(read_file(lock_), pid_text(getpid()));
  PathUnlock(lock_.c_str());
  EXPECT_FALSE(path_exists(lock_));
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"info: PathLock(): Lock " + lock_,
                                                    "info: PathUnlock(): Unlock " + lock_}));
}

TEST_F(PathLockTest, DefaultTimeoutSleeps50To400ThenTimesOut) {
  pid_t holder = hold_in_other_process(lock_);
  log_.clear();
  SleepRequests sleeps;
  EXPECT_EQ(PathLock(lock_.c_str(), 750), -1);
  EXPECT_EQ(log_.lines(), contention_lines(lock_, {50, 100, 200, 400}));
  EXPECT_EQ(sleeps.ms(), (std::vector<long>{50, 100, 200, 400}));
  EXPECT_EQ(read_file(lock_), pid_text(holder)) << "a timed-out attempt must not touch the lock";
}

TEST_F(PathLockTest, TimeoutOf1000TriesSixTimes) {
  hold_in_other_process(lock_);
  log_.clear();
  SleepRequests sleeps;
  EXPECT_EQ(PathLock(lock_.c_str(), 1000), -1);
  EXPECT_EQ(log_.lines(), contention_lines(lock_, {50, 100, 200, 400, 800}));
  EXPECT_EQ(sleeps.ms(), (std::vector<long>{50, 100, 200, 400, 800}));
}

TEST_F(PathLockTest, ShortTimeoutsFollowTheSchedule) {
  struct Case {
    int timeout_ms;
    std::vector<int> sleeps;
  } cases[] = {{1, {}}, {49, {}}, {50, {50}}, {100, {50, 100}}};
  hold_in_other_process(lock_);
  for (const Case& c : cases) {
    log_.clear();
    SleepRequests sleeps;
    EXPECT_EQ(PathLock(lock_.c_str(), c.timeout_ms), -1);
    EXPECT_EQ(log_.lines(), contention_lines(lock_, c.sleeps)) << "timeout " << c.timeout_ms;
    EXPECT_EQ(sleeps.ms(), std::vector<long>(c.sleeps.begin(), c.sleeps.end()))
        << "timeout " << c.timeout_ms;
  }
}

TEST_F(PathLockTest, ZeroTimeoutFailsAtOnceWithoutContentionLines) {
  ASSERT_EQ(PathLock(lock_.c_str(), 0), 0) << "without contention the lock is taken";
  log_.clear();
  for (int timeout : {0, -5}) {
    SleepRequests sleeps;
    EXPECT_EQ(PathLock(lock_.c_str(), timeout), -1);
    EXPECT_TRUE(sleeps.all().empty()) << "timeout " << timeout;
  }
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"info: PathLock(): Lock " + lock_,
                                                    "info: PathLock(): Lock " + lock_}));
  PathUnlock(lock_.c_str());
}

TEST_F(PathLockTest, TakesTheLockWhenTheHolderReleasesDuringTheWait) {
  pid_t holder = hold_in_other_process(lock_);
  pid_t releaser = fork();
  if (releaser == 0) {
    // Tries fall at about 0, 50 and 150 ms, so a removal at 120 ms is picked up by the third. The
    // holder process lives on meanwhile, which shows that the file alone is the lock.
    usleep(120 * 1000);
    _exit(unlink(lock_.c_str()) == 0 ? 0 : 1);
  }
  EXPECT_EQ(PathLock(lock_.c_str(), 750), 0);
  waitpid(releaser, nullptr, 0);
  EXPECT_EQ(read_file(lock_), pid_text(getpid()));
  EXPECT_FALSE(log_.matching("Contention on " + lock_).empty());
  EXPECT_TRUE(log_.matching("Timed out").empty());
  EXPECT_NE(holder, getpid());
}

// The recorded pid no longer exists, so the file is removed and created anew with our pid. The log
// holds no contention line: breaking a stale lock costs no sleep.
TEST_F(PathLockTest, LockOfADeadProcessIsRemovedAndTaken) {
  pid_t dead = dead_pid();
  write_file(lock_, pid_text(dead));
  EXPECT_EQ(PathLock(lock_.c_str(), 750), 0);
  EXPECT_EQ(read_file(lock_), pid_text(getpid()));
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{"info: PathLock(): Lock " + lock_,
                                      "notice: PathLock(): Removed stale lock " + lock_ +
                                          " of process " + std::to_string(dead)}));
  EXPECT_FALSE(path_exists(dir_ / ".LOCK.break")) << "the breaker file is removed again";
  PathUnlock(lock_.c_str());
}

// Breaking belongs to the attempt itself, not to the retries, so it also works when no wait is
// allowed.
TEST_F(PathLockTest, ZeroTimeoutStillTakesALockOfADeadProcess) {
  write_file(lock_, pid_text(dead_pid()));
  EXPECT_EQ(PathLock(lock_.c_str(), 0), 0);
  EXPECT_EQ(read_file(lock_), pid_text(getpid()));
  PathUnlock(lock_.c_str());
}

// Only a dead pid in exactly the written format makes a lock stale; every
// other file waits and times out as any held lock does, and stays as it was.
TEST_F(PathLockTest, FilesWithoutADeadPidAreHeldAsBefore) {
  std::string dead = std::to_string(dead_pid());
  struct Case {
    const char* what;
    std::string content;
  } cases[] = {
      {"empty: a holder that has not written its pid yet", ""},
      {"pid without its newline: a holder still writing", dead},
      {"garbage", "abc\n"},
      {"pid with trailing garbage", dead + "x\n"},
      {"pid with a leading space", " " + dead + "\n"},
      {"pid 0", "0\n"},
      {"negative pid", "-" + dead + "\n"},
      {"pid beyond int", "99999999999\n"},
      {"two lines", dead + "\n" + dead + "\n"},
      {"a live process (init)", "1\n"},
      {"a live process (this one)", pid_text(getpid())},
  };
  // The test writes these files itself, so their owner is not foreign and the content decides. A
  // timeout of 50 gives one sleep, enough to show the wait while keeping the eleven cases short.
  for (const Case& c : cases) {
    write_file(lock_, c.content);
    log_.clear();
    EXPECT_EQ(PathLock(lock_.c_str(), 50), -1) << c.what;
    EXPECT_EQ(log_.lines(), contention_lines(lock_, {50})) << c.what;
    EXPECT_EQ(read_file(lock_), c.content) << c.what;
  }
}

// A holder that died between creating its file and writing its pid leaves
// an empty file that names nobody: once it has stayed empty for 10 s it is
// stale; younger, or holding anything, it is a lock being taken.
TEST_F(PathLockTest, AnEmptyFileIsStaleOnlyOnceItHasStayedEmptyFor10Seconds) {
  struct Case {
    const char* what;
    std::string content;
    int age_s;
    bool broken;
  } cases[] = {
      {"empty for 11 s", "", 11, true},
      {"empty for an hour", "", 3600, true},
      {"empty for 8 s", "", 8, false},
      {"a pid without its newline, 11 s old", "4", 11, false},
  };
  for (const Case& c : cases) {
    write_file(lock_, c.content);
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= c.age_s;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, lock_.c_str(), times, 0), 0);
    log_.clear();
    if (c.broken) {
      EXPECT_EQ(PathLock(lock_.c_str(), 0), 0) << c.what;
      EXPECT_EQ(log_.matching("Removed stale lock").size(), 1u) << c.what;
      EXPECT_EQ(read_file(lock_), pid_text(getpid())) << c.what;
      PathUnlock(lock_.c_str());
    } else {
      EXPECT_EQ(PathLock(lock_.c_str(), 50), -1) << c.what;
      EXPECT_EQ(log_.lines(), contention_lines(lock_, {50})) << c.what;
      EXPECT_EQ(read_file(lock_), c.content) << c.what;
    }
  }
  unlink(lock_.c_str());
  write_file(lock_, "");
  struct timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, lock_.c_str(), old, 0), 0);
  log_.clear();
  ASSERT_EQ(PathLock(lock_.c_str(), 0), 0);
  EXPECT_EQ(log_.matching("notice: PathLock(): Removed stale lock " + lock_ +
                          " that held no pid for 360")  // 3600 s and the test's own
                .size(),
            1u);
  PathUnlock(lock_.c_str());
}

// Following the link would reach a dead pid and make the lock look stale. The link counts as held
// instead, and it stays in place.
TEST_F(PathLockTest, ALinkNamingADeadPidIsNotBroken) {
  std::string target = dir_ / "target";
  write_file(target, pid_text(dead_pid()));
  ASSERT_EQ(symlink(target.c_str(), lock_.c_str()), 0);
  EXPECT_EQ(PathLock(lock_.c_str(), 0), -1);
  EXPECT_EQ(read_link(lock_), target);
  EXPECT_TRUE(log_.matching("Removed stale lock").empty());
}

// lock_trusted_uids = `value` in force while the object lives.
class TrustedUids {
 public:
  // The setting is parsed from an in-memory stream laid over `line`, so the stream is closed
  // before that buffer goes out of scope.
  explicit TrustedUids(const std::string& value) {
    config_module_setup();
    std::string line = "lock_trusted_uids = " + value + "\n";
    FILE* in = fmemopen(line.data(), line.size(), "r");
    std::string error;
    EXPECT_EQ(config_load_stream(in, error), 0) << error;
    fclose(in);
  }
  ~TrustedUids() { config_module_teardown(); }
  TrustedUids(const TrustedUids&) = delete;
  TrustedUids& operator=(const TrustedUids&) = delete;
};

// Exact log of a foreign removal. The absence of contention and timeout lines is how the tests see
// that nothing was waited for.
std::vector<std::string> foreign_lines(const std::string& path) {
  return {"info: PathLock(): Lock " + path,
          "notice: PathLock(): Removed foreign lock " + path + " of uid 65534"};
}

// Anyone may create files in /tmp. Whatever a lock file of an untrusted uid
// holds (a pid it cannot be asked about, its own live process, ours), and
// whatever it is, it is removed at once and the lock taken without a wait.
TEST_F(PathLockTest, ForeignLockFilesAreRemovedAtOnce) {
  if (std::string why = other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  OtherUserProcess user;
  const std::string target = dir_ / "target";
  // Pid 1 is alive, so a PathLock() that followed the planted link would see a held lock and wait
  // instead of removing the link.
  write_file(target, "1\n");
  struct Case {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"naming pid 1", [&] { write_file(lock_, "1\n"); }},
      {"naming a live process of its owner", [&] { write_file(lock_, pid_text(user.pid())); }},
      {"naming this process", [&] { write_file(lock_, pid_text(getpid())); }},
      {"empty", [&] { write_file(lock_, ""); }},
      {"a link", [&] { ASSERT_EQ(symlink(target.c_str(), lock_.c_str()), 0); }},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(lock_.c_str(), 0600), 0); }},
      {"an empty directory", [&] { ASSERT_EQ(mkdir(lock_.c_str(), 0700), 0); }},
  };
  // The counter is not reset between tests, so the difference is compared: it must grow by 7, one
  // for each case.
  const uint64_t before = foreign_locks_removed();
  for (const Case& c : cases) {
    c.plant();
    ASSERT_TRUE(give_to_other_user(lock_)) << c.what;
    log_.clear();
    EXPECT_EQ(PathLock(lock_.c_str(), 750), 0) << c.what;
    EXPECT_EQ(log_.lines(), foreign_lines(lock_)) << c.what;
    EXPECT_EQ(read_file(lock_), pid_text(getpid())) << c.what;
    PathUnlock(lock_.c_str());
  }
  EXPECT_EQ(foreign_locks_removed() - before, std::size(cases));
  EXPECT_EQ(read_file(target), "1\n") << "a link's target is left alone";
}

// The owner decides, not the content: a file of a trusted uid is waited for
// as before, and with lock_trusted_uids = any so is every other user's.
TEST_F(PathLockTest, TrustedOwnersAreWaitedFor) {
  if (std::string why = other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* trusted;
    bool give_away;
  } cases[] = {{"0", false}, {"any", true}, {"0,65534", true}};
  for (const Case& c : cases) {
    // Lives for one iteration, so its destructor tears the configuration down before the next
    // value is loaded. The lock names pid 1, which is alive, so it cannot pass for stale.
    TrustedUids trusted(c.trusted);
    write_file(lock_, "1\n");
    if (c.give_away) {
      ASSERT_TRUE(give_to_other_user(lock_));
    }
    log_.clear();
    EXPECT_EQ(PathLock(lock_.c_str(), 50), -1) << c.trusted;
    EXPECT_EQ(log_.lines(), contention_lines(lock_, {50})) << c.trusted;
    EXPECT_EQ(read_file(lock_), "1\n") << c.trusted;
    // PathLock() left the file alone. Removing it lets the next case create one owned by this
    // process rather than write into a file that was given away.
    ASSERT_EQ(unlink(lock_.c_str()), 0);
  }
}

// A user who creates the breaker file first and holds its flock would keep
// stale locks from ever being broken: a foreign breaker file is removed, and
// ours is created afresh with O_EXCL.
TEST_F(PathLockTest, ForeignBreakerFileIsRemovedFirst) {
  if (std::string why = other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const pid_t dead = dead_pid();
  write_file(lock_, pid_text(dead));
  const std::string breaker = dir_ / ".LOCK.break";
  write_file(breaker, "");
  ASSERT_TRUE(give_to_other_user(breaker));
  // This flock stays held throughout PathLock(). It is tied to the old inode, so once that file is
  // unlinked and a new one created, it no longer stands in the way.
  int held = open(breaker.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  EXPECT_EQ(PathLock(lock_.c_str(), 0), 0);
  close(held);
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{
                "info: PathLock(): Lock " + lock_,
                "notice: PathLock(): Removed foreign lock " + breaker + " of uid 65534",
                "notice: PathLock(): Removed stale lock " + lock_ + " of process " +
                    std::to_string(dead)}));
  EXPECT_FALSE(path_exists(breaker));
  PathUnlock(lock_.c_str());
}

// Whatever kind of entry a user plants at the lock name or at its breaker
// name, it is moved aside at once and then removed, its tree without
// following a link out of it: the lock is taken in the same call, without a
// wait, and nothing of the user's is left in the directory.
TEST_F(PathLockTest, ForeignEntriesOfAnyKindAtEitherNameGoAtOnce) {
  if (std::string why = other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  TempDir outside;
  const std::string target = outside / "target";
  const std::string breaker = dir_ / ".LOCK.break";
  struct Kind {
    const char* what;
    std::function<void(const std::string&)> plant;
  } kinds[] = {
      {"a file", [](const std::string& at) { write_file(at, "1\n"); }},
      {"a FIFO", [](const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }},
      {"a link", [&](const std::string& at) { ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0); }},
      {"an empty directory", [](const std::string& at) { ASSERT_EQ(mkdir(at.c_str(), 0700), 0); }},
      {"a directory with a tree",
       [&](const std::string& at) {
         ASSERT_EQ(mkdir(at.c_str(), 0700), 0);
         ASSERT_EQ(mkdir((at + "/sub").c_str(), 0700), 0);
         write_file(at + "/x", "");
         ASSERT_EQ(mkfifo((at + "/sub/fifo").c_str(), 0600), 0);
         ASSERT_EQ(symlink(outside.path().c_str(), (at + "/sub/out").c_str()), 0);
         for (const char* below : {"/sub/out", "/sub/fifo", "/sub", "/x"})
           ASSERT_TRUE(give_to_other_user(at + below));
       }},
  };
  for (bool at_breaker : {false, true}) {
    for (const Kind& k : kinds) {
      const std::string what = std::string(k.what) + (at_breaker ? " at the breaker" : "");
      write_file(target, "1\n");
      write_file(lock_, "1\n");
      ASSERT_TRUE(give_to_other_user(lock_));
      if (at_breaker) {
        k.plant(breaker);
        ASSERT_TRUE(give_to_other_user(breaker)) << what;
      } else {
        ASSERT_EQ(unlink(lock_.c_str()), 0);
        k.plant(lock_);
        ASSERT_TRUE(give_to_other_user(lock_)) << what;
      }
      log_.clear();
      EXPECT_EQ(PathLock(lock_.c_str(), 750), 0) << what;
      std::vector<std::string> expected = {"info: PathLock(): Lock " + lock_};
      if (at_breaker)
        expected.push_back("notice: PathLock(): Removed foreign lock " + breaker + " of uid 65534");
      expected.push_back("notice: PathLock(): Removed foreign lock " + lock_ + " of uid 65534");
      EXPECT_EQ(log_.lines(), expected) << what;
      EXPECT_EQ(read_file(lock_), pid_text(getpid())) << what;
      PathUnlock(lock_.c_str());
      EXPECT_EQ(tree_map(dir_.path()), (std::map<std::string, std::string>{})) << what;
      EXPECT_EQ(tree_map(outside.path()), (std::map<std::string, std::string>{{"target", "1\n"}}))
          << what << ": a link's target is left alone";
    }
  }
}

// A tree too big to remove in one go still frees the lock name at once; the
// rest stays under a hidden name for the system's clean-up of /tmp.
TEST_F(PathLockTest, AHugeForeignTreeFreesTheNameAndIsLeftHidden) {
  if (std::string why = other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(mkdir(lock_.c_str(), 0700), 0);
  for (int i = 0; i < 5000; i++) write_file(lock_ + "/" + std::to_string(i), "");
  ASSERT_TRUE(give_to_other_user(lock_));
  EXPECT_EQ(PathLock(lock_.c_str(), 750), 0);
  std::vector<std::string> left = log_.matching("not all of it removed");
  ASSERT_EQ(left.size(), 1u) << log_.dump();
  const std::string prefix = "notice: PathLock(): Moved foreign lock " + lock_ + " to ";
  ASSERT_EQ(left[0].rfind(prefix, 0), 0u) << left[0];
  const std::string aside = left[0].substr(prefix.size(), left[0].find(',') - prefix.size());
  EXPECT_EQ(aside.rfind(dir_ / ".LOCK.", 0), 0u) << aside;
  struct stat st;
  ASSERT_EQ(lstat(aside.c_str(), &st), 0) << aside;
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, kOtherUid);
  EXPECT_EQ(read_file(lock_), pid_text(getpid()));
  PathUnlock(lock_.c_str());
}

// Breakers take turns by the breaker file's flock: while another process
// holds it, this one backs off and the stale file stays for that round.
TEST_F(PathLockTest, BreakerBacksOffWhileAnotherBreakerIsAtWork) {
  write_file(lock_, pid_text(dead_pid()));
  std::string breaker = dir_ / ".LOCK.break";
  // Opened before the fork so that both processes share one open file description: the flock taken
  // by the child outlasts the parent's close() and ends with the child.
  int fd = open(breaker.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  pid_t other = fork();
  if (other == 0) {
    char c = flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  ASSERT_EQ(c, 'y');
  // The flock belongs to the open file, which this process shares: drop ours.
  close(fd);

  // The pid in the lock is dead, but the breaker file is busy, so this single attempt ends like
  // one on a held lock.
  EXPECT_EQ(PathLock(lock_.c_str(), 0), -1);
  EXPECT_TRUE(path_exists(lock_));
  // The kernel drops the flock when the child's last descriptor closes; waitpid() makes sure that
  // has happened before the next attempt.
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
  // A breaker file left by a process that died is taken over and removed.
  EXPECT_EQ(PathLock(lock_.c_str(), 0), 0);
  EXPECT_FALSE(path_exists(breaker));
  PathUnlock(lock_.c_str());
}

// Many processes race, round after round, to break the same stale lock. At
// no time may two believe they hold it, and no holder may lose its file to a
// breaker: each holder claims a marker with O_EXCL and checks that the lock
// file still holds its pid before it unlocks. Each stale file is broken by
// exactly one of them.
TEST_F(PathLockTest, RacingBreakersNeverShareTheLock) {
  // Placed in a shared anonymous mapping so that increments made by the children reach the parent;
  // ordinary memory would be private to each process after the fork.
  struct Shared {
    std::atomic<int> holds, breaks, violations;
  };
  void* mem =
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  Shared* shared = new (mem) Shared{};
  const std::string marker = dir_ / "HELD";
  const std::string stale = pid_text(dead_pid());
  constexpr int kProcesses = 8;
  constexpr int kRounds = 200;

  // One "go" pipe per child, one "done" pipe for all.
  std::vector<std::array<int, 2>> go(kProcesses);
  int done[2];
  ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
  for (auto& p : go) ASSERT_EQ(pipe2(p.data(), O_CLOEXEC), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; p++) {
    pid_t pid = fork();
    if (pid == 0) {
      log_.clear();
      // Only the parent writes "go": each child sees the end of its pipe.
      for (auto& q : go) close(q[1]);
      close(done[0]);
      const std::string own = pid_text(getpid());
      char byte;
      // One byte starts a round. Once the parent closes the write end, read() returns 0 and the
      // loop ends.
      while (read(go[p][0], &byte, 1) == 1) {
        if (PathLock(lock_.c_str(), 0) == 0) {
          shared->holds++;
          // O_EXCL fails while another holder's marker exists, which means two holders at once.
          // The marker is unlinked before PathUnlock(), because the next process may take the lock
          // the moment the file is gone.
          int m = open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
          if (m < 0) shared->violations++;
          if (read_file(lock_) != own) shared->violations++;
          // Holding on for a moment gives a late breaker the chance to remove the wrong file,
          // which the second read would then catch.
          usleep(100);
          if (read_file(lock_) != own) shared->violations++;
          if (m >= 0) {
            close(m);
            unlink(marker.c_str());
          }
          PathUnlock(lock_.c_str());
        }
        (void)!write(done[1], &byte, 1);
      }
      // The child's log was cleared after the fork, so lines copied from the parent are not
      // counted. The sum is added at exit, so the parent must wait for the children before reading
      // it.
      shared->breaks += static_cast<int>(log_.matching("Removed stale lock").size());
      _exit(0);
    }
    children.push_back(pid);
  }
  for (auto& p : go) close(p[0]);
  // With the parent's copy closed, read() returns 0 if all the children die, so a round fails
  // instead of hanging.
  close(done[1]);
  for (int round = 0; round < kRounds; round++) {
    // A stale lock, as a holder that died would leave it.
    write_file(lock_, stale);
    for (auto& p : go) ASSERT_EQ(write(p[1], "g", 1), 1);
    char byte;
    // Eight bytes, one per child, mean that no process is still trying or holding the lock, so the
    // check below and the next write_file() do not race with them.
    for (int p = 0; p < kProcesses; p++) ASSERT_EQ(read(done[0], &byte, 1), 1);
    ASSERT_FALSE(path_exists(lock_)) << "round " << round;
  }
  for (auto& p : go) close(p[1]);
  close(done[0]);
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(shared->violations.load(), 0);
  EXPECT_EQ(shared->breaks.load(), kRounds) << "each stale file is broken once";
  // A process that comes late can take the lock after the first holder released it, so holds may
  // exceed the 200 rounds while breaks must equal them.
  EXPECT_GE(shared->holds.load(), kRounds);
  EXPECT_FALSE(path_exists(dir_ / ".LOCK.break"));
  munmap(mem, sizeof(Shared));
}

// PathUnlock() does not compare the recorded pid with the caller's, so callers must hold the lock
// before they release it. With no file left it logs a warning.
TEST_F(PathLockTest, UnlockRemovesWhateverFileIsThere) {
  write_file(lock_, "999999\n");
  PathUnlock(lock_.c_str());
  EXPECT_FALSE(path_exists(lock_));
  PathUnlock(lock_.c_str());
  EXPECT_TRUE(log_.has("warn: PathUnlock(): unlink(" + lock_ + "): No such file or directory"))
      << log_.dump();
}

// A missing parent directory is not contention, so the call fails at once despite the timeout of
// 750.
TEST_F(PathLockTest, FileThatCannotBeCreatedIsMinusTwo) {
  std::string path = dir_ / "missing/LOCK";
  EXPECT_EQ(PathLock(path.c_str(), 750), -2);
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                              "info: PathLock(): Lock " + path,
                              "error: PathLock(): open(" + path + "): No such file or directory"}));
}

TEST_F(PathLockTest, NameLongerThan255IsRefusedWithoutTrying) {
  // The length is size + 1 + (255 - size) = 256, one over the limit, whatever the length of the
  // temporary directory, provided that is at most 255.
  std::string path = dir_.path() + "/" + std::string(255 - dir_.path().size(), 'L');
  ASSERT_EQ(path.size(), 256u);
  EXPECT_EQ(PathLock(path.c_str(), 750), -1);
  EXPECT_TRUE(log_.lines().empty()) << log_.dump();
}

TEST_F(PathLockTest, FailedSyncIsMinusFourAndLeavesNoLockFile) {
  fail_fsync_path = lock_;
  EXPECT_EQ(PathLock(lock_.c_str(), 750), -4);
  // Cleared so that the last PathLock() below gets a working fsync().
  fail_fsync_path.clear();
  EXPECT_FALSE(path_exists(lock_)) << "a failed attempt must not leave the object locked";
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                              "info: PathLock(): Lock " + lock_,
                              "warn: PathLock(): fsync(" + lock_ + "): Input/output error"}));
  EXPECT_EQ(PathLock(lock_.c_str(), 0), 0) << "the lock is free again";
  PathUnlock(lock_.c_str());
}

// A file system with no room: the lock file is created but its pid cannot be
// written. Needs root for the mount; the mount lives in this test process's
// own mount namespace and goes with it.
TEST_F(PathLockTest, FailedPidWriteIsMinusThreeAndLeavesNoLockFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a full tmpfs";
  ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
  std::string full = dir_ / "full";
  ASSERT_EQ(mkdir(full.c_str(), 0777), 0);
  ASSERT_EQ(mount("tmpfs", full.c_str(), "tmpfs", 0, "size=4k"), 0) << strerror(errno);
  fill_file_system(full + "/filler");
  ASSERT_TRUE(path_exists(full + "/filler"));
  std::string path = full + "/LOCK";
  int rc = PathLock(path.c_str(), 750);
  bool left = path_exists(path);
  umount2(full.c_str(), MNT_DETACH);
  EXPECT_EQ(rc, -3);
  EXPECT_FALSE(left) << "a failed attempt must not leave the object locked";
  std::string pid = pid_text(getpid());
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{"info: PathLock(): Lock " + path,
                                      "error: buf_tx(): write(" + std::to_string(pid.size()) +
                                          "): No space left on device"}));
}

// The wrappers: their lock file names, their timeout settings, and their
// refusal of texts that are not a single safe path component.
class LockWrapperTest : public StoreTest {
 protected:
  LogCapture log_;
};

TEST_F(LockWrapperTest, NamesAndTheirTextTwinsShareOneFile) {
  uint32_t id = node_id(1);
  std::string node_lock = "/tmp/NODE-" + std::to_string(id);
  ASSERT_EQ(NodeLock(id), 0);
  EXPECT_EQ(read_file(node_lock), pid_text(getpid()));
  // The lock is held, so a timeout of 0 makes the twin's call return at once.
  cfg_node_lock_timeout_ms = 0;
  EXPECT_EQ(NodeLockStr(std::to_string(id).c_str()), -1) << "the same lock";
  NodeUnlockStr(std::to_string(id).c_str());
  EXPECT_FALSE(path_exists(node_lock));

  // A 14-character uuid fills its field without a terminator.
  std::string uuid = ds_uuid(1) + std::string(14 - ds_uuid(1).size(), 'z');
  remove_at_end("/tmp/DS-" + uuid);
  DatastoreEntry dse = make_dse(uuid);
  // The expected file name ends right after the 14 characters, which shows that the wrapper stops
  // at the end of the field instead of looking for a terminator.
  ASSERT_EQ(DatastoreLock(&dse), 0);
  EXPECT_TRUE(path_exists("/tmp/DS-" + uuid));
  cfg_datastore_lock_timeout_ms = 0;
  EXPECT_EQ(DatastoreLockStr(uuid.c_str()), -1) << "the same lock";
  DatastoreUnlock(&dse);
  EXPECT_FALSE(path_exists("/tmp/DS-" + uuid));

  VDisk parent, snap;
  VDiskEntry pve = make_vde(vdisk_uuid(1));
  VDiskEntry sve = make_snapshot_vde(vdisk_uuid(2), vdisk_uuid(1));
  ASSERT_EQ(VDiskInit(&parent, &pve), 0);
  ASSERT_EQ(VDiskInit(&snap, &sve), 0);
  ASSERT_EQ(VDiskLock(&parent), 0);
  EXPECT_TRUE(path_exists("/tmp/VDISK-" + vdisk_uuid(1)));
  cfg_vdisk_lock_timeout_ms = 0;
  EXPECT_EQ(ParentLock(&snap), -1) << "a snapshot's parent lock is the parent's own lock";
  // Releases the file taken through VDiskLock() on the parent, since both calls build the name
  // from vdisk_uuid(1).
  ParentUnlock(&snap);
  EXPECT_FALSE(path_exists("/tmp/VDISK-" + vdisk_uuid(1)));
  ASSERT_EQ(VDiskLock(&snap), 0);
  EXPECT_TRUE(path_exists("/tmp/VDISK-" + vdisk_uuid(2)));
  VDiskUnlock(&snap);
  EXPECT_FALSE(path_exists("/tmp/VDISK-" + vdisk_uuid(2)));
}

TEST_F(LockWrapperTest, EachWrapperWaitsByItsOwnSetting) {
  cfg_node_lock_timeout_ms = 0;
  cfg_datastore_lock_timeout_ms = 50;
  cfg_vdisk_lock_timeout_ms = 100;
  uint32_t id = node_id(1);
  DatastoreEntry dse = make_dse(ds_uuid(1));
  VDisk vdisk;
  VDiskEntry vde = make_vde(vdisk_uuid(1));
  ASSERT_EQ(VDiskInit(&vdisk, &vde), 0);
  for (const std::string& f :
       {"/tmp/NODE-" + std::to_string(id), "/tmp/DS-" + ds_uuid(1), "/tmp/VDISK-" + vdisk_uuid(1)})
    write_file(f, "1\n");

  // The files name pid 1, so they count as held. The contention totals add up: timeout 0 logs
  // none, 50 logs one, and 100 logs two more for its sleeps of 50 and 100, making 3.
  EXPECT_EQ(NodeLock(id), -1);
  EXPECT_EQ(log_.matching("Contention").size(), 0u);
  EXPECT_EQ(DatastoreLock(&dse), -1);
  EXPECT_EQ(log_.matching("Contention").size(), 1u);
  EXPECT_EQ(VDiskLock(&vdisk), -1);
  EXPECT_EQ(log_.matching("Contention").size(), 3u);
}

TEST_F(LockWrapperTest, UnsafeTextsAreRefusedBeforeTouchingTmp) {
  DatastoreEntry dotdot = make_dse("..");
  DatastoreEntry empty = make_dse("");
  VDisk vdisk;
  strcpy(vdisk.vdiskuuid, ".");
  VDisk snap;
  // ParentLock() requires a snapshot, so the flag is set. The snapshot's own uuid is acceptable,
  // which pins the refusal on parentuuid.
  snap.vde.snapshot = 1;
  strcpy(snap.vdiskuuid, "ok");
  strcpy(snap.parentuuid, "x/y");

  EXPECT_EQ(NodeLockStr(".."), -1);
  EXPECT_EQ(NodeLockStr(""), -1);
  EXPECT_EQ(DatastoreLockStr("a/b"), -1);
  EXPECT_EQ(DatastoreLock(&dotdot), -1);
  EXPECT_EQ(DatastoreLock(&empty), -1);
  EXPECT_EQ(VDiskLock(&vdisk), -1);
  EXPECT_EQ(ParentLock(&snap), -1);
  // The unlock results are not checked here; their refusal is seen in the last two log lines.
  NodeUnlockStr("..");
  DatastoreUnlockStr("a/b");
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                              "error: NodeLockStr(): Unsafe uuid ..",
                              "error: NodeLockStr(): Unsafe uuid ",
                              "error: DatastoreLockStr(): Unsafe uuid a/b",
                              "error: DatastoreLock(): Unsafe uuid ..",
                              "error: DatastoreLock(): Unsafe uuid ",
                              "error: VDiskLock(): Unsafe uuid .",
                              "error: ParentLock(): Unsafe uuid x/y",
                              "error: NodeUnlockStr(): Unsafe uuid ..",
                              "error: DatastoreUnlockStr(): Unsafe uuid a/b",
                          }));
  EXPECT_FALSE(path_exists("/tmp/NODE-"));
  EXPECT_FALSE(path_exists("/tmp/DS-"));
}

// Names that are no printable single word would split lock file names and log
// lines; they are refused, and logged with those bytes escaped.
TEST_F(LockWrapperTest, NonPrintableTextsAreRefusedAndLoggedEscaped) {
  const struct {
    std::string text;
    const char* shown;
  } cases[] = {
      {"\n", "\\x0a"},     {"%n  -..", "%n\\x20\\x20-.."}, {"\xff", "\\xff"},
      {"a\x7f", "a\\x7f"}, {"\x01x\tz", "\\x01x\\x09z"},
  };
  for (const auto& c : cases) {
    VDisk vdisk;
    // The "%s" format keeps a text such as "%n" from being read as a conversion. In the log that
    // text keeps its percent sign and each blank becomes \x20.
    snprintf(vdisk.vdiskuuid, sizeof(vdisk.vdiskuuid), "%s", c.text.c_str());
    log_.clear();
    EXPECT_EQ(NodeLockStr(c.text.c_str()), -1);
    EXPECT_EQ(DatastoreLockStr(c.text.c_str()), -1);
    EXPECT_EQ(VDiskLock(&vdisk), -1);
    const std::string shown = c.shown;
    EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                                "error: NodeLockStr(): Unsafe uuid " + shown,
                                "error: DatastoreLockStr(): Unsafe uuid " + shown,
                                "error: VDiskLock(): Unsafe uuid " + shown,
                            }));
    for (const char* prefix : {"/tmp/NODE-", "/tmp/DS-", "/tmp/VDISK-"})
      EXPECT_FALSE(path_exists(prefix + c.text)) << shown;
  }
}

TEST_F(LockWrapperTest, NodeTextTooLongForANameIsRefusedWithoutTrying) {
  // With the ten characters of "/tmp/NODE-" the path reaches 260, over the 255 that PathLock()
  // accepts. Digits pass the check for unsafe texts, so that error is not logged either.
  std::string text(250, '7');
  EXPECT_EQ(NodeLockStr(text.c_str()), -1);
  EXPECT_TRUE(log_.lines().empty()) << log_.dump();
}

// EXPECT_DEATH runs the call in a child process, so the abort does not end the test run. The test
// leaves the snapshot flag unset, which breaks the precondition of ParentLock().
TEST(ParentLockDeathTest, OnlyASnapshotHasAParentLock) {
  VDisk vdisk;
  strcpy(vdisk.vdiskuuid, "plain");
  EXPECT_DEATH((void)ParentLock(&vdisk), "invariant failed");
}

}  // namespace
