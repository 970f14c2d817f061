// Starting the fence-check program and waiting for it: the process side of
// the fence check, apart from what the check means to the update.

#include "fence_process.hpp"

#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "owned_fd.hpp"
#include "syslog.hpp"

namespace {

// Without a descriptor for the child, the wait looks again this often.
constexpr long kPollMs = 10;

// Runs in the forked child when the program could not be started. The daemon
// has one thread, so no other thread can hold a lock of the heap or the
// logger across the fork and the logger may run here; the error text is a
// table lookup, without strerror's locale machinery. The error number goes
// to the daemon through `report_fd`, whose write end only a child that did
// not reach the program holds (it is close-on-exec): the exit status alone
// cannot tell this from a program that exits 1. _exit skips the daemon's
// clean-up and atexit handlers.
[[noreturn]] void exec_failed(const char* program, int err, int report_fd) {
  (void)!write(report_fd, &err, sizeof(err));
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
Waited wait_child(pid_t pid, int timeout_ms, const volatile sig_atomic_t* stop_flag,
                  int* status) {
  // A descriptor that polls readable once the child has exited.
  const OwnedFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)), OwnedFd::Close::kQuiet);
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
    if (stop_flag != nullptr && *stop_flag != 0) {
      result = Waited::kStopped;
      break;
    }
    long left = timeout_ms > 0 ? deadline - now_ms() : -1;
    if (timeout_ms > 0 && left <= 0) {
      result = Waited::kTimedOut;
      break;
    }
    if (!pidfd.valid() && (left < 0 || left > kPollMs)) left = kPollMs;
    struct timespec ts = {left / 1000, (left % 1000) * 1000000L};
    struct pollfd p = {pidfd.get(), POLLIN, 0};
    (void)ppoll(&p, pidfd.valid() ? 1 : 0, left >= 0 ? &ts : nullptr, &saved);
  }
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  return result;
}

// After the child is gone: whether it reported a failed execve. Its end of
// the pipe is closed by then, so the read cannot block.
bool child_reported_exec_failure(int report_fd) {
  int err = 0;
  ssize_t n;
  do {
    n = read(report_fd, &err, sizeof(err));
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof(err));
}

// Kills the program with everything it started and reaps it.
void kill_check(pid_t pid) {
  kill(-pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

FenceRun run_fence_process(char* const argv[], int timeout_ms,
                           const volatile sig_atomic_t* stop_flag, int* status) {
  char* const envp[] = {nullptr};
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) < 0) {
    log_error_as("Quorumgate", "pipe2(): %s", strerror(errno));
    return FenceRun::kStartFailed;
  }
  OwnedFd report_read(ends[0], OwnedFd::Close::kQuiet);
  OwnedFd report_write(ends[1], OwnedFd::Close::kQuiet);
  pid_t pid = fork();
  if (pid < 0) {
    log_error_as("Quorumgate", "fork(): %s", strerror(errno));
    return FenceRun::kStartFailed;
  }
  if (pid == 0) {
    prepare_child();
    execve(argv[0], argv, envp);
    exec_failed(argv[0], errno, report_write.get());
  }
  report_write.close();
  // Also here: the group must exist before it can be killed. Fails only
  // once the child has started the program, which has then done it.
  (void)setpgid(pid, pid);
  const Waited waited = wait_child(pid, timeout_ms, stop_flag, status);
  const bool exec_failure =
      waited == Waited::kExited && child_reported_exec_failure(report_read.get());
  report_read.close();
  switch (waited) {
    case Waited::kExited:
      return exec_failure ? FenceRun::kExecFailed : FenceRun::kExited;
    case Waited::kTimedOut:
      kill_check(pid);
      return FenceRun::kTimedOut;
    case Waited::kStopped:
      kill_check(pid);
      return FenceRun::kStopped;
    case Waited::kFailed:
      break;
  }
  return FenceRun::kFailed;
}
