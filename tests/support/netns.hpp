#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// Network namespaces for tests that need several hosts. Every use needs root
// and iproute2; tests first ask netns_unavailable() and skip with its text.

// Why namespaces cannot be made here, or empty when they can.
std::string netns_unavailable();

// Absolute path of iproute2's ip (empty when missing), e.g. to run a program
// in a namespace with Background({ip_program(), "netns", "exec", ns, ...}).
std::string ip_program();

// Runs ip with `args`; false, with `error` naming the command and its
// output, when it fails.
bool run_ip(const std::vector<std::string>& args, std::string& error);

// Two namespaces joined by a veth pair, each end up with an address of
// 10.231.0.0/24 (end i has 10.231.0.<i + 1>) and a multicast route through
// it, loopback up. Names derive from `tag` and the pid; interface names have
// the full 15 characters. Everything is deleted when the object goes,
// whatever the test's outcome.
class NetnsPair {
 public:
  explicit NetnsPair(const std::string& tag);
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  // Empty when the pair is ready; otherwise the step that failed.
  const std::string& error() const { return error_; }
  const std::string& ns(int i) const { return ns_[i]; }
  const std::string& ifname(int i) const { return if_[i]; }
  const std::string& addr(int i) const { return addr_[i]; }

  // Runs ip with `args`; false (and error() says why) when it fails.
  bool ip(const std::vector<std::string>& args);

 private:
  std::string ns_[2];
  std::string if_[2];
  std::string addr_[2];
  std::string error_;
  bool created_[2] = {false, false};
};

// A forked child that enters a network namespace and runs `body`, whose
// result becomes the exit status. It must not use gtest assertions: it
// reports through `report_fd` (the write end of a pipe the parent reads).
// Killed and reaped when the object goes.
class NetnsChild {
 public:
  NetnsChild(const std::string& ns, std::function<int(int report_fd)> body);
  ~NetnsChild();
  NetnsChild(const NetnsChild&) = delete;
  NetnsChild& operator=(const NetnsChild&) = delete;

  // Reads the report until it holds `text` or `timeout_ms` passes.
  bool wait_for(const std::string& text, int timeout_ms);
  // Everything reported so far.
  const std::string& report() const { return report_; }
  // Waits for the exit: its status, 128 + signal, or -1 on timeout.
  int wait_exit(int timeout_ms);

 private:
  // Reads what arrives within `timeout_ms`; false once the pipe is at its end.
  bool drain(int timeout_ms);
  pid_t pid_ = -1;
  int fd_ = -1;
  bool eof_ = false;
  std::string report_;
  bool exited_ = false;
  int status_ = -1;
};

// Writes one report line ("<text>\n") in a child.
void report_line(int fd, const std::string& text);
