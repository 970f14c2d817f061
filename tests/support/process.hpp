#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// A pid that no process has now: a child that has exited and been reaped.
pid_t dead_pid();

// Runs a program to completion with captured output.
struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};
RunResult run_program(const std::vector<std::string>& argv, int timeout_s = 60);

// A program running in the background whose standard error is collected.
class Background {
 public:
  explicit Background(const std::vector<std::string>& argv);
  ~Background();  // SIGKILLs the process if still running
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until standard error holds `text` (true), or the time runs out or
  // the process closes it (false).
  bool wait_for(const std::string& text, int timeout_ms = 10000);
  // Everything read from standard error so far.
  const std::string& err();
  void signal(int sig);
  // Waits for the exit; the exit status, or 128 + signal, or -1 on timeout.
  int wait_exit(int timeout_ms = 10000);

 private:
  void drain(int timeout_ms);
  pid_t pid_ = -1;
  int err_fd_ = -1;
  std::string err_;
  bool err_closed_ = false;  // the process closed its end (it has exited)
  bool exited_ = false;
  int status_ = -1;
};
