#pragma once

// Test-only: running a program with its standard error on a pseudo-terminal.

#include <fcntl.h>
#include <pty.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "captured_run.hpp"

namespace mirrorscan::testing {

// Like run_program, but standard error is the slave side of a new pseudo-terminal; err holds
// what arrived on the master side.
inline RunOutput run_program_on_terminal(const std::vector<std::string>& args) {
  int master = -1;
  int slave = -1;
  termios settings{};
  ::cfmakeraw(&settings);  // bytes arrive as written, without "\n" turned into "\r\n"
  if (::openpty(&master, &slave, nullptr, &settings, nullptr) != 0) {
    return RunOutput{-1, "", "openpty failed"};
  }
  const UniqueFd master_fd(master);
  UniqueFd slave_fd(slave);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  const UniqueFd out_fd(::memfd_create("stdout", MFD_CLOEXEC));
  if (out_fd.get() < 0) return RunOutput{-1, "", "memfd_create failed"};
  const pid_t pid = start_program(args, out_fd.get(), slave_fd.get());
  // With the last slave descriptor gone, the master reads EIO once the child has exited.
  slave_fd = UniqueFd();
  RunOutput result;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(master_fd.get(), chunk, sizeof chunk);
    if (got > 0) {
      result.err.append(chunk, static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  result.status = exit_status(pid);
  result.out = read_memfd(out_fd.get());
  return result;
}

}  // namespace mirrorscan::testing
