#include <sys/wait.h>

#include <csignal>
#include <cstdio>

#include "config.hpp"
#include "fence_process.hpp"
#include "metrics.hpp"
#include "object.hpp"
#include "syslog.hpp"

namespace {

// Arguments hold at most "member=" and a 15-character text.
constexpr size_t kArgSize = 32;

// Set by the daemon's SIGINT and SIGTERM handler.
const volatile sig_atomic_t* stop_flag = nullptr;

bool stop_requested() { return stop_flag != nullptr && *stop_flag != 0; }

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

  // The daemon is stopping: a check started now would be ended at once.
  if (stop_requested()) {
    log_warn("Fence check %s not run: the daemon is stopping", vdisk->vdiskuuid);
    count_fence_check(FenceOutcome::kInterrupted);
    return -1;
  }
  log_info("Call %s %s %s", program, uuid_arg, member_arg);
  int status = 0;
  switch (run_fence_process(argv, cfg_fence_check_timeout_ms, stop_flag, &status)) {
    case FenceRun::kExited:
      log_info("Return %s %s %s", program, uuid_arg, member_arg);
      count_fence_check(fence_exit_outcome(status));
      report_status(vdisk->vdiskuuid, nodeuuid, status);
      return 0;
    case FenceRun::kExecFailed:
      // The child logged why; its exit status 1 is not the program's.
      log_info("Return %s %s %s", program, uuid_arg, member_arg);
      count_fence_check(FenceOutcome::kExecFailed);
      return 0;
    case FenceRun::kTimedOut:
      log_error("Fence check %s timed out after %d ms", vdisk->vdiskuuid,
                cfg_fence_check_timeout_ms);
      count_fence_check(FenceOutcome::kTimedOut);
      return -1;
    case FenceRun::kStopped:
      log_warn("Fence check %s ended: the daemon is stopping", vdisk->vdiskuuid);
      count_fence_check(FenceOutcome::kInterrupted);
      return -1;
    case FenceRun::kStartFailed:
      count_fence_check(FenceOutcome::kStartFailed);
      return -1;
    case FenceRun::kFailed:
      break;
  }
  return -1;
}
