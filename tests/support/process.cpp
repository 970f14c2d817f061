/*
 * Starts child programs and collects what they print, on top of one fork-and-exec helper.
 * run_program polls two pipes until both close or the deadline passes, then reaps the child.
 * Background leaves the child running and appends its standard error to a buffer whenever one of
 * its methods drains the pipe. Both report an exit through decode, so their statuses have the same
 * form.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "monotonic_clock.hpp"

namespace {

// An exit code passes through as it is; death by SIGKILL (9) gives 128 + 9 = 137, as in a shell.
int decode(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

pid_t spawn(const std::vector<std::string>& argv, int out_fd, int err_fd) {
  // Built before the fork, so the child does not allocate; the pointers borrow from argv.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    // dup2 copies lose close-on-exec, so 0 to 2 survive the exec while the O_CLOEXEC pipe ends do
    // not.
    dup2(null_fd, 0);
    dup2(out_fd >= 0 ? out_fd : null_fd, 1);
    dup2(err_fd >= 0 ? err_fd : null_fd, 2);
    if (null_fd > 2) close(null_fd);
    execv(args[0], args.data());
    // Reached only when execv fails. _exit leaves the parent's exit handlers and unflushed stdio
    // buffers alone.
    _exit(127);
  }
  return pid;
}

bool read_some(int fd, std::string& into) {
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof(buf));
  if (n > 0) into.append(buf, static_cast<size_t>(n));
  return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
}

}  // namespace

RunResult run_program(const std::vector<std::string>& argv, int timeout_s) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0) throw std::runtime_error("pipe");
  pid_t pid = spawn(argv, out[1], err[1]);
  // While the parent held a write end, its reads would never see end of file.
  close(out[1]);
  close(err[1]);
  RunResult r;
  bool out_open = true, err_open = true;
  long deadline = now_ms() + timeout_s * 1000L;
  while ((out_open || err_open) && now_ms() < deadline) {
    // poll skips a negative fd and leaves its revents at 0.
    struct pollfd p[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
    if (poll(p, 2, 100) <= 0) continue;
    if (p[0].revents) out_open = read_some(out[0], r.out);
    if (p[1].revents) err_open = read_some(err[0], r.err);
  }
  close(out[0]);
  close(err[0]);
  // A stream still open here means the deadline passed.
  if (out_open || err_open) kill(pid, SIGKILL);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  r.status = decode(wstatus);
  return r;
}

Background::Background(const std::vector<std::string>& argv) {
  int err[2];
  if (pipe2(err, O_CLOEXEC) < 0) throw std::runtime_error("pipe");
  pid_ = spawn(argv, -1, err[1]);
  close(err[1]);
  err_fd_ = err[0];
  // Lets drain read until the pipe is empty without blocking.
  fcntl(err_fd_, F_SETFL, O_NONBLOCK);
}

Background::~Background() {
  // Once reaped, the pid may belong to another process and must not be signalled.
  if (!exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  close(err_fd_);
}

void Background::drain(int timeout_ms) {
  struct pollfd p = {err_fd_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return;
  char buf[4096];
  ssize_t n;
  while ((n = read(err_fd_, buf, sizeof(buf))) > 0) err_.append(buf, static_cast<size_t>(n));
  // Zero is end of file; -1 mostly means the pipe is empty for now.
  if (n == 0) err_closed_ = true;
}

bool Background::wait_for(const std::string& text, int timeout_ms) {
  long deadline = now_ms() + timeout_ms;
  for (;;) {
    if (err_.find(text) != std::string::npos) return true;
    long left = deadline - now_ms();
    // Nothing more can come once the process has closed its standard error.
    if (left <= 0 || err_closed_) return false;
    drain(static_cast<int>(left < 100 ? left : 100));
  }
}

const std::string& Background::err() {
  drain(0);
  return err_;
}

void Background::signal(int sig) { kill(pid_, sig); }

int Background::wait_exit(int timeout_ms) {
  long deadline = now_ms() + timeout_ms;
  while (!exited_) {
    int wstatus = 0;
    pid_t r = waitpid(pid_, &wstatus, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      status_ = decode(wstatus);
      break;
    }
    if (now_ms() >= deadline) return -1;
    drain(20);
  }
  // Picks up what the process wrote just before it exited.
  drain(0);
  return status_;
}

pid_t dead_pid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}
