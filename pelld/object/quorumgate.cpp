#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config.hpp"
#include "object.hpp"
#include "syslog.hpp"

namespace {

// Arguments hold at most "member=" and a 15-character text.
constexpr size_t kArgSize = 32;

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

// Waits for `pid`, again after each interruption by a signal: a SIGHUP or
// SIGUSR1 during a fence check must not fail the update or leave a zombie.
int wait_child(pid_t pid) {
  for (;;) {
    if (waitpid(pid, nullptr, 0) == pid) return 0;
    if (errno != EINTR) {
      log_error_as("Quorumgate", "waitpid(%d): %s", static_cast<int>(pid), strerror(errno));
      return -1;
    }
  }
}

}  // namespace

// Runs the fence-check program for the vdisk and the member whose count
// rose, and waits for it; its exit status is not examined. Every descriptor
// of the daemon is close-on-exec, so the program inherits none.
int Quorumgate(const VDisk* vdisk, const char* nodeuuid) {
  char uuid_arg[kArgSize];
  char member_arg[kArgSize];
  snprintf(uuid_arg, sizeof(uuid_arg), "uuid=%s", vdisk->vdiskuuid);
  snprintf(member_arg, sizeof(member_arg), "member=%s", nodeuuid);
  const char* program = cfg_fence_check.c_str();
  char* const argv[] = {const_cast<char*>(program), uuid_arg, member_arg, nullptr};
  char* const envp[] = {nullptr};

  log_info("Call %s %s %s", program, uuid_arg, member_arg);
  pid_t pid = fork();
  if (pid < 0) {
    log_error("fork(): %s", strerror(errno));
    return -1;
  }
  if (pid == 0) {
    execve(program, argv, envp);
    exec_failed(program, errno);
  }
  if (wait_child(pid) < 0) return -1;
  log_info("Return %s %s %s", program, uuid_arg, member_arg);
  return 0;
}
