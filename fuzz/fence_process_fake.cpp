// The fence-check process, played without a process, for the daemon
// harnesses: a fork of a large sanitized process cost more than the rest of
// an input together. Linked into the harness itself, this definition is the
// one used, and the daemon library's process code is left out. Starting and
// waiting for a real program is tested in the normal suite.
//
// Each outcome the update must handle comes out, chosen by the arguments
// (the vdisk and the member, from the input), so that an input always meets
// the same one.

#include <sys/wait.h>

#include <cstdint>
#include <cstring>

#include "object/fence_process.hpp"
#include "syslog.hpp"

namespace {

uint32_t fnv1a(const char* text, uint32_t h) {
  for (; *text != '\0'; ++text) h = (h ^ static_cast<unsigned char>(*text)) * 16777619u;
  return h;
}

}  // namespace

FenceRun run_fence_process(char* const argv[], int /*timeout_ms*/,
                           const volatile sig_atomic_t* stop_flag, int* status) {
  if (stop_flag != nullptr && *stop_flag != 0) return FenceRun::kStopped;
  uint32_t h = 2166136261u;
  for (int i = 1; argv[i] != nullptr; i++) h = fnv1a(argv[i], h);
  switch (h % 8) {
    case 2:
      log_error_as("Quorumgate", "execve(%s): %s", argv[0], strerror(ENOENT));
      *status = 1 << 8;  // the child's own exit status
      return FenceRun::kExecFailed;
    case 3:
      *status = 1 << 8;  // exited with status 1
      return FenceRun::kExited;
    case 4:
      *status = SIGKILL;  // killed by a signal
      return FenceRun::kExited;
    case 5:
      return FenceRun::kTimedOut;
    case 6:
      log_error_as("Quorumgate", "fork(): %s", strerror(EAGAIN));
      return FenceRun::kStartFailed;
    case 7:
      log_error_as("Quorumgate", "waitpid(%d): %s", 1, strerror(ECHILD));
      return FenceRun::kFailed;
    default:
      *status = 0;
      return FenceRun::kExited;
  }
}
