#pragma once

// The fence-check program as a process: started with a clean slate (its own
// process group, default signals, only descriptors 0-2) and waited for.

#include <csignal>

// Defined in metrics.hpp, whose name another header on some include paths
// shares.
enum class FenceOutcome;

enum class FenceRun {
  kExited,       // it ended by itself: `status` holds its wait status
  kExecFailed,   // the child could not execute the program (logged by it); reaped
  kTimedOut,     // ran past the timeout: killed with its group and reaped
  kStopped,      // the stop flag was set while it ran: likewise
  kStartFailed,  // no process could be made (logged)
  kFailed,       // it could not be waited for (logged)
};

// Runs argv[0] with `argv` and an empty environment and waits for it, for at
// most `timeout_ms` (0: no limit) or until `*stop_flag` (when not null) is
// set. Its lines carry the fence check's operation name, "Quorumgate".
FenceRun run_fence_process(char* const argv[], int timeout_ms,
                           const volatile sig_atomic_t* stop_flag, int* status);

// What a program that ended by itself counts as, by its wait status: ok
// (exit status 0), nonzero_exit or signaled.
FenceOutcome fence_exit_outcome(int status);
