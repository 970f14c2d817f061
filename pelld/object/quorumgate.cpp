#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config.hpp"
#include "metrics.hpp"
#include "object.hpp"
#include "syslog.hpp"

namespace {

// Arguments hold at most "member=" and a 15-character text.
constexpr size_t kArgSize = 32;
// Without a descriptor for the child, the wait looks again this often.
constexpr long kPollMs = 10;

// Set by the daemon's SIGINT and SIGTERM handler.
const volatile sig_atomic_t* stop_flag = nullptr;

bool stop_requested() { return stop_flag != nullptr && *stop_flag != 0; }

// Runs in the forked child when the program could not be started. The daemon
// has one thread, so no other thread can hold a lock of the heap or the
// logger across the fork and the logger may run here; the error text is a
// table lookup, without strerror's locale machinery. _exit skips the
// daemon's clean-up and atexit handlers.
[[noreturn]] void exec_failed(const char* program, int err) {
  const char* reason = strerrordesc_np(err);
  log_error_as("Quorumgate", "execve(%s): %s", program,
               reason != nullptr ? reason : "Unknown error");
  _exit(1);
}

// The program starts as the head of its own process group, so that it can be
// stopped with everything it started, with every signal at its default and
// none blocked (the daemon ignores SIGPIPE), and with only descriptors 0-2:
// the rest are marked close-on-exec rather than closed, so that the logger
// still works should execve fail.
void prepare_child() {
  setpgid(0, 0);
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; sig++) (void)sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
}

long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

enum class Waited { kExited, kTimedOut, kStopped, kFailed };

// Waits for the child `pid` for at most `timeout_ms` (0: no limit) or until
// the daemon is asked to stop. SIGINT and SIGTERM are let in only inside
// ppoll, so a stop request cannot slip in between the check of the flag and
// the wait; SIGHUP and SIGUSR1 interrupt the wait and it goes on. The
// child's wait status goes to `status` when it exited.
Waited wait_child(pid_t pid, int timeout_ms, int* status) {
  // A descriptor that polls readable once the child has exited.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  sigset_t stops, saved;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigprocmask(SIG_BLOCK, &stops, &saved);
  const long deadline = now_ms() + timeout_ms;
  Waited result;
  for (;;) {
    pid_t done = waitpid(pid, status, WNOHANG);
    if (done == pid) {
      result = Waited::kExited;
      break;
    }
    if (done < 0 && errno != EINTR) {
      log_error_as("Quorumgate", "waitpid(%d): %s", static_cast<int>(pid), strerror(errno));
      result = Waited::kFailed;
      break;
    }
    if (stop_requested()) {
      result = Waited::kStopped;
      break;
    }
    long left = timeout_ms > 0 ? deadline - now_ms() : -1;
    if (timeout_ms > 0 && left <= 0) {
      result = Waited::kTimedOut;
      break;
    }
    if (pidfd < 0 && (left < 0 || left > kPollMs)) left = kPollMs;
    struct timespec ts = {left / 1000, (left % 1000) * 1000000L};
    struct pollfd p = {pidfd, POLLIN, 0};
    (void)ppoll(&p, pidfd >= 0 ? 1 : 0, left >= 0 ? &ts : nullptr, &saved);
  }
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  if (pidfd >= 0) close(pidfd);
  return result;
}

// Kills the program with everything it started and reaps it.
void kill_check(pid_t pid) {
  kill(-pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The status is not acted on, but an operator should see a check that
// failed or crashed.
void report_status(const char* vdiskuuid, const char* nodeuuid, int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    log_warn_as("Quorumgate", "Fence check %s of member %s exited with status %d", vdiskuuid,
                nodeuuid, WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    log_warn_as("Quorumgate", "Fence check %s of member %s killed by signal %d", vdiskuuid,
                nodeuuid, WTERMSIG(status));
  }
}

}  // namespace

void Quorumgate_stop_flag(const volatile sig_atomic_t* flag) { stop_flag = flag; }

// Runs the fence-check program for the vdisk and the member whose count
// rose, and waits for it; its exit status does not change the result, it is
// only reported. A check that runs
// past fence_check_timeout_ms, or a stop request while it runs, ends it and
// fails the update.
int Quorumgate(const VDisk* vdisk, const char* nodeuuid) {
  char uuid_arg[kArgSize];
  char member_arg[kArgSize];
  snprintf(uuid_arg, sizeof(uuid_arg), "uuid=%s", vdisk->vdiskuuid);
  snprintf(member_arg, sizeof(member_arg), "member=%s", nodeuuid);
  const char* program = cfg_fence_check.c_str();
  char* const argv[] = {const_cast<char*>(program), uuid_arg, member_arg, nullptr};
  char* const envp[] = {nullptr};

  // The daemon is stopping: a check started now would be ended at once.
  if (stop_requested()) {
    log_warn("Fence check %s not run: the daemon is stopping", vdisk->vdiskuuid);
    count_fence_check(FenceOutcome::kInterrupted);
    return -1;
  }
  log_info("Call %s %s %s", program, uuid_arg, member_arg);
  pid_t pid = fork();
  if (pid < 0) {
    log_error("fork(): %s", strerror(errno));
    count_fence_check(FenceOutcome::kStartFailed);
    return -1;
  }
  if (pid == 0) {
    prepare_child();
    execve(program, argv, envp);
    exec_failed(program, errno);
  }
  // Also here: the group must exist before it can be killed. Fails only
  // once the child has started the program, which has then done it.
  (void)setpgid(pid, pid);
  int status = 0;
  switch (wait_child(pid, cfg_fence_check_timeout_ms, &status)) {
    case Waited::kExited:
      log_info("Return %s %s %s", program, uuid_arg, member_arg);
      count_fence_check(FenceOutcome::kOk);
      report_status(vdisk->vdiskuuid, nodeuuid, status);
      return 0;
    case Waited::kTimedOut:
      kill_check(pid);
      log_error("Fence check %s timed out after %d ms", vdisk->vdiskuuid,
                cfg_fence_check_timeout_ms);
      count_fence_check(FenceOutcome::kTimedOut);
      return -1;
    case Waited::kStopped:
      kill_check(pid);
      log_warn("Fence check %s ended: the daemon is stopping", vdisk->vdiskuuid);
      count_fence_check(FenceOutcome::kInterrupted);
      return -1;
    case Waited::kFailed:
      break;
  }
  return -1;
}
