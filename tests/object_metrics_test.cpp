// What the store operations count for the daemon's metrics: lock waits,
// time-outs and stale lock files by kind of object, fence checks by outcome
// (the update goes ahead, result 0, whatever the program did once started).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "config.hpp"
#include "log_capture.hpp"
#include "metrics.hpp"
#include "object.hpp"
#include "process.hpp"
#include "temp_dir.hpp"

namespace {

// Scoped enums don't convert to integers, so both overloads cast a value to the index of its slot
// in the counter arrays.
size_t at(LockKind k) { return static_cast<size_t>(k); }
size_t at(FenceOutcome o) { return static_cast<size_t>(o); }

TEST(ObjectMetrics, LocksCountedByKind) {
  // The lock paths lie in the shared /tmp, so the pid in each name keeps test processes running at
  // the same time from meeting on one file.
  const std::string id = std::to_string(getpid());
  struct Case {
    const char* name;
    std::string path;
    LockKind kind;
    std::string holder;  // the lock file's content beforehand; empty: no file
    int timeout_ms;
    int result;
    uint64_t waits, timeouts, removed;
  };
  // The test's own pid is certain to be alive, so a lock file holding it can't be broken as stale.
  const std::string live = std::to_string(getpid()) + "\n";
  // Waits are counted per call, not per sleep: a 100 ms timeout sleeps 50 and then 100 ms, yet
  // adds one wait and one time-out. With timeout 0 the held lock fails at once and adds neither.
  const Case cases[] = {
      {"free", "/tmp/NODE-" + id + "01", LockKind::kNode, "", 100, 0, 0, 0, 0},
      {"held by a live process", "/tmp/DS-m" + id, LockKind::kDatastore, live, 100, -1, 1, 1, 0},
      {"held, no wait allowed", "/tmp/VDISK-m" + id, LockKind::kVDisk, live, 0, -1, 0, 0, 0},
      {"held by a dead process", "/tmp/NODE-" + id + "02", LockKind::kNode,
       std::to_string(dead_pid()) + "\n", 100, 0, 0, 0, 1},
      {"a path of no store object", "/tmp/pelld-m" + id, LockKind::kOther, live, 100, -1, 1, 1, 0},
  };
  LogCapture quiet;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counting starts afresh for each case; otherwise the sum over all kinds below would include
    // earlier cases.
    metrics_counters_start();
    if (!c.holder.empty()) write_file(c.path, c.holder);
    EXPECT_EQ(PathLock(c.path.c_str(), c.timeout_ms), c.result);
    // Removes the file whether PathLock created it or the case planted it.
    unlink(c.path.c_str());
    const DaemonCounters& m = daemon_counters();
    EXPECT_EQ(m.lock_waits[at(c.kind)], c.waits);
    EXPECT_EQ(m.lock_timeouts[at(c.kind)], c.timeouts);
    EXPECT_EQ(m.locks_removed[at(c.kind)][static_cast<size_t>(LockRemoval::kStale)], c.removed);
    uint64_t all = 0;
    for (size_t k = 0; k < count_of<LockKind>(); k++)
      all += m.lock_waits[k] + m.lock_timeouts[k] + m.locks_removed[k][0];
    EXPECT_EQ(all, c.waits + c.timeouts + c.removed) << "counted under another kind";
  }
}

TEST(ObjectMetrics, FenceChecksByOutcome) {
  TempDir dir;
  const std::string slow = dir / "slow";
  // With exec the sleep takes over the shell's pid, so a kill aimed at that pid ends the sleep
  // itself.
  write_script(slow, "exec sleep 10");
  const std::string killed = dir / "killed";
  // The shell kills itself, so it ends by a signal and has no exit status.
  write_script(killed, "kill -KILL $$");
  // Not executable: execve fails although the file is there.
  const std::string plain = dir / "plain";
  write_script(plain, "exit 0", 0644);
  volatile sig_atomic_t stop = 0;
  Quorumgate_stop_flag(&stop);
  VDisk vdisk;
  strcpy(vdisk.vdiskuuid, "vq");
  struct Case {
    const char* name;
    std::string program;
    int timeout_ms;
    int stopping;
    int result;
    FenceOutcome outcome;
  };
  // A time limit of 0 still lets a program run to its end; only the 10 s sleep meets a real limit,
  // 100 ms.
  const Case cases[] = {
      {"runs to its end", "/bin/true", 0, 0, 0, FenceOutcome::kOk},
      // Exit status 1, as a child whose execve failed has: told apart all the same.
      {"exits non-zero", "/bin/false", 0, 0, 0, FenceOutcome::kNonzeroExit},
      {"killed by a signal", killed, 0, 0, 0, FenceOutcome::kSignaled},
      {"missing program", dir / "none", 0, 0, 0, FenceOutcome::kExecFailed},
      {"program not executable", plain, 0, 0, 0, FenceOutcome::kExecFailed},
      {"runs past its time", slow, 100, 0, -1, FenceOutcome::kTimedOut},
      {"not run while stopping", "/bin/true", 0, 1, -1, FenceOutcome::kInterrupted},
  };
  LogCapture quiet;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    metrics_counters_start();
    cfg_fence_check = c.program;
    cfg_fence_check_timeout_ms = c.timeout_ms;
    stop = c.stopping;
    EXPECT_EQ(Quorumgate(&vdisk, "7"), c.result);
    // Checks every slot, so an outcome counted twice or under a second label fails too.
    for (size_t o = 0; o < count_of<FenceOutcome>(); o++)
      EXPECT_EQ(daemon_counters().fence_checks[o], o == at(c.outcome) ? 1u : 0u)
          << label_of(static_cast<FenceOutcome>(o));
  }
  // The flag is a local variable, so its registered pointer must be dropped before the test
  // returns.
  Quorumgate_stop_flag(nullptr);
  cfg_fence_check_timeout_ms = 0;
}

}  // namespace
