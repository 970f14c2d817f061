// What a fence check that ran to its end counts as. Apart from the process
// code, which the daemon harnesses replace with their own.

#include <sys/wait.h>

#include "fence_process.hpp"
#include "metrics.hpp"

FenceOutcome fence_exit_outcome(int status) {
  if (WIFSIGNALED(status)) return FenceOutcome::kSignaled;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? FenceOutcome::kOk
                                                       : FenceOutcome::kNonzeroExit;
}
