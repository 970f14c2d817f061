#pragma once

// Test-only: running the tool, in this process or as the real binary, with its output captured.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "devices.hpp"
#include "mirrorscan.hpp"

namespace mirrorscan::testing {

struct RunOutput {
  int status = -1;
  std::string out;
  std::string err;
};

// A FILE* that collects into a string.
class MemoryStream {
 public:
  MemoryStream() : file_(::open_memstream(&data_, &size_)) {}
  ~MemoryStream() {
    if (file_ != nullptr) std::fclose(file_);
    std::free(data_);
  }
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;

  std::FILE* file() const { return file_; }
  std::string text() {
    std::fflush(file_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

// argv for C interfaces; the strings live as long as the object.
class Argv {
 public:
  explicit Argv(std::vector<std::string> args) : args_(std::move(args)) {
    for (std::string& arg : args_) pointers_.push_back(arg.data());
    pointers_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(args_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> args_;
  std::vector<char*> pointers_;
};

// Runs the tool's logic in this process as "mirrorscan" with the given arguments.
inline RunOutput run_in_process(const std::vector<std::string>& args, const Pause& pause) {
  std::vector<std::string> full{"mirrorscan"};
  full.insert(full.end(), args.begin(), args.end());
  Argv argv(full);
  MemoryStream out;
  MemoryStream err;
  RunOutput result;
  result.status = run_mirrorscan(argv.argc(), argv.argv(), pause, out.file(), err.file());
  result.out = out.text();
  result.err = err.text();
  return result;
}

inline std::string read_memfd(int fd) {
  std::string text;
  char chunk[4096];
  off_t offset = 0;
  for (ssize_t got; (got = ::pread(fd, chunk, sizeof chunk, offset)) > 0; offset += got) {
    text.append(chunk, static_cast<std::size_t>(got));
  }
  return text;
}

// Forks a child that runs a program (looked up in PATH when the name has no slash) with
// standard input from /dev/null and standard output and error on out_fd and err_fd; in_child,
// when given, runs in the child just before the program starts. The child's pid.
inline pid_t start_program(const std::vector<std::string>& args, int out_fd, int err_fd,
                           void (*in_child)() = nullptr) {
  Argv argv(args);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    if (in_child != nullptr) in_child();
    ::execvp(argv.argv()[0], argv.argv());
    ::_exit(127);
  }
  return pid;
}

// Waits for the child; its exit status, or -1 when it did not exit normally.
inline int exit_status(pid_t pid) {
  int wait_status = 0;
  ::waitpid(pid, &wait_status, 0);
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

// Runs a program as start_program does; status is its exit_status.
inline RunOutput run_program(const std::vector<std::string>& args, void (*in_child)() = nullptr) {
  const UniqueFd out_fd(::memfd_create("stdout", MFD_CLOEXEC));
  const UniqueFd err_fd(::memfd_create("stderr", MFD_CLOEXEC));
  if (out_fd.get() < 0 || err_fd.get() < 0) return RunOutput{-1, "", "memfd_create failed"};
  const pid_t pid = start_program(args, out_fd.get(), err_fd.get(), in_child);
  RunOutput result;
  result.status = exit_status(pid);
  result.out = read_memfd(out_fd.get());
  result.err = read_memfd(err_fd.get());
  return result;
}

}  // namespace mirrorscan::testing
