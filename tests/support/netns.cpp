/*
 * Builds network namespaces by running the ip program, and runs test code inside them in forked
 * children. A pair records its first failed setup step and stops there, and its destructor deletes
 * just the namespaces that were made. A child enters its namespace before the body runs and sends
 * text back through a pipe, which the parent reads while it waits for a text or for the exit.
 */
#include "netns.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "monotonic_clock.hpp"
#include "process.hpp"

// Looked up on PATH and in the system directories that a non-login PATH may
// lack.
std::string ip_program() {
  std::string dirs = getenv("PATH") != nullptr ? getenv("PATH") : "";
  dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/ip";
    // An empty PATH entry has end equal to start and is skipped, so "/ip" in the root directory is
    // not tried for it.
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

namespace {

int pair_counter = 0;

}  // namespace

std::string netns_unavailable() {
  if (geteuid() != 0) return "network namespace tests need root";
  if (ip_program().empty()) return "network namespace tests need iproute2 (ip)";
  return "";
}

NetnsPair::NetnsPair(const std::string& tag) {
  std::string id = std::to_string(getpid()) + "-" + std::to_string(pair_counter);
  // Interface names have at most 15 characters.
  std::string short_id = std::to_string(pair_counter) + "p" + std::to_string(getpid());
  // The names' ids are already built, so the next pair in this process gets a different number.
  pair_counter++;
  for (int i = 0; i < 2; i++) {
    ns_[i] = "pelld-" + tag + "-" + id + (i == 0 ? "-a" : "-b");
    if_[i] = std::string(i == 0 ? "va" : "vb") + short_id;
    // Pads or cuts to 15: counter 0 and pid 1234 give "va0p1234" and seven x's.
    if_[i].resize(15, 'x');
    addr_[i] = "10.231.0." + std::to_string(i + 1);
  }
  for (int i = 0; i < 2; i++) {
    if (!ip({"netns", "add", ns_[i]})) return;
    created_[i] = true;
  }
  if (!ip({"link", "add", if_[0], "netns", ns_[0], "type", "veth", "peer", "name", if_[1], "netns",
           ns_[1]}))
    return;
  // The link is brought up before its route is added, since the kernel refuses a route through a
  // device that is down.
  for (int i = 0; i < 2; i++) {
    if (!ip({"-n", ns_[i], "link", "set", "lo", "up"}) ||
        !ip({"-n", ns_[i], "addr", "add", addr_[i] + "/24", "dev", if_[i]}) ||
        !ip({"-n", ns_[i], "link", "set", if_[i], "up"}) ||
        !ip({"-n", ns_[i], "route", "add", "224.0.0.0/4", "dev", if_[i]}))
      return;
  }
}

NetnsPair::~NetnsPair() {
  // Deleting a namespace takes its end of the veth pair, and so the pair.
  for (int i = 0; i < 2; i++)
    if (created_[i]) run_program({ip_program(), "netns", "delete", ns_[i]}, 10);
}

// Success leaves `error` untouched, so text from an earlier failure stays in it.
bool run_ip(const std::vector<std::string>& args, std::string& error) {
  std::vector<std::string> argv = {ip_program()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = run_program(argv, 10);
  if (r.status == 0) return true;
  error = "ip";
  for (const std::string& a : args) error += " " + a;
  error += ": status " + std::to_string(r.status) + ": " + r.err;
  return false;
}

bool NetnsPair::ip(const std::vector<std::string>& args) { return run_ip(args, error_); }

// Repeats after a short or interrupted write; on any other failure the rest of the line is dropped
// silently.
void report_line(int fd, const std::string& text) {
  std::string line = text + "\n";
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

NetnsChild::NetnsChild(const std::string& ns, std::function<int(int report_fd)> body) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) < 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    close(p[0]);
    std::string path = "/var/run/netns/" + ns;
    int nsfd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // setns() moves just the calling child, so the test process stays in its own network
    // namespace.
    if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) < 0) {
      report_line(p[1], "setns(" + path + "): " + strerror(errno));
      _exit(120);
    }
    close(nsfd);
    // Stays 121 when the body throws a std::exception; 120 means that the namespace was not
    // entered.
    int status = 121;
    try {
      status = body(p[1]);
    } catch (const std::exception& e) {
      report_line(p[1], std::string("exception: ") + e.what());
    }
    // _exit() skips exit handlers and buffered output inherited from the parent, which would
    // otherwise run or appear twice.
    _exit(status);
  }
  // While the parent held a write end, the pipe would never reach its end.
  close(p[1]);
  fd_ = p[0];
}

NetnsChild::~NetnsChild() {
  if (!exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  close(fd_);
}

// True means that the pipe is still open, not that something was read: a timeout or an interrupted
// call returns it too.
bool NetnsChild::drain(int timeout_ms) {
  if (eof_) return false;
  struct pollfd p = {fd_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return true;
  char buf[4096];
  ssize_t n = read(fd_, buf, sizeof(buf));
  if (n > 0) report_.append(buf, static_cast<size_t>(n));
  if (n == 0 || (n < 0 && errno != EINTR)) eof_ = true;
  return !eof_;
}

bool NetnsChild::wait_for(const std::string& text, int timeout_ms) {
  long deadline = now_ms() + timeout_ms;
  while (report_.find(text) == std::string::npos) {
    long left = deadline - now_ms();
    // Ends early when the child closes the pipe, since no further text can come.
    if (left <= 0 || !drain(static_cast<int>(std::min(left, 100L))))
      return report_.find(text) != std::string::npos;
  }
  return true;
}

int NetnsChild::wait_exit(int timeout_ms) {
  long deadline = now_ms() + timeout_ms;
  while (!exited_) {
    int wstatus = 0;
    if (waitpid(pid_, &wstatus, WNOHANG) == pid_) {
      // Keeps the destructor from signalling a reaped pid, which the system may have given to
      // another process.
      exited_ = true;
      // A child killed by signal 9 gives 137.
      status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
      break;
    }
    if (now_ms() >= deadline) return -1;
    // Reading here lets a child blocked on a full pipe go on to its exit; after the end of the
    // pipe drain() returns at once, so the sleep prevents a busy loop.
    if (!drain(50)) usleep(10000);
  }
  // The child is gone: what it wrote is all in the pipe.
  for (int i = 0; i < 50 && drain(100); i++) {
  }
  return status_;
}
