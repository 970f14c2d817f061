// pelld: publishes this host's storage nodes to the cluster and mirrors every
// other host's state into the local store.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "auth.hpp"
#include "config.hpp"
#include "controller.hpp"
#include "invariant.hpp"
#include "instance_lock.hpp"
#include "io.hpp"
#include "misc.hpp"
#include "object.hpp"
#include "owned_fd.hpp"
#include "syslog.hpp"
#include "version.hpp"

namespace {

void usage(const char* progname) {
  fprintf(stderr, "Usage: %s [-dh] [-C config]\n", progname);
  exit(1);
}

void parse_options(int argc, char** argv) {
  int ch;
  while ((ch = getopt(argc, argv, "dC:hV")) != -1) {
    switch (ch) {
      case 'V':
        printf("pelld %s\n", kPelldVersion);
        exit(0);
      case 'd':
        opt_debug++;
        break;
      case 'C':
        opt_config = optarg;
        break;
      default:
        usage(argv[0]);
    }
  }
}

// Until the daemon detaches, its operator is at the terminal: the lines of a
// failed start-up step go there, not to the log.
#define startup_error(op, fmt, ...) log_line_to(LogTo::kStderr, LOG_ERR, op, fmt, __VA_ARGS__)

void startup_setting_failed(const char* key, const std::string& value) {
  (void)log_setting_failed(LogTo::kStderr, "main", key, value);
}

void enter_work_directory() {
  const char* dir = cfg_work_directory.c_str();
  if (mkdir(dir, 0777) < 0 && errno != EEXIST) {
    startup_error(nullptr, "mkdir(%s): %s", dir, strerror(errno));
    startup_setting_failed("work_directory", cfg_work_directory);
    exit(1);
  }
  if (chdir(dir) < 0) {
    startup_error(nullptr, "chdir(%s): %s", dir, strerror(errno));
    startup_setting_failed("work_directory", cfg_work_directory);
    exit(1);
  }
}

void detach() {
  if (daemon(1, 0) < 0) {
    startup_error("daemon", "%s", strerror(errno));
    exit(1);
  }
}

// The pid the pid file holds now; 0 for none.
int pid_in_file(int fd) {
  char text[16] = {};
  ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
  int pid = 0;
  return n > 0 && sscanf(text, "%d", &pid) == 1 && pid > 0 ? pid : 0;
}

// The pid another daemon wrote into the pid file it holds; 0 if it has not
// written one yet, after waiting a little for it.
int pid_file_holder(int fd) {
  for (int tries = 0; tries < 20; tries++) {
    if (int pid = pid_in_file(fd); pid > 0) return pid;
    msleep(50);
  }
  return 0;
}

// One pid file, one daemon: the instance lock beside the pid file is taken
// before anything is written to the pid file, and before detaching, so that
// a second daemon learns of the first on its terminal and leaves the file
// alone. The lock belongs to the open file, which the detached daemon shares,
// so it stays held by the process that remains; the descriptor stays open for
// the daemon's life.
OwnedFd take_instance_lock() {
  std::string error;
  int fd = instance_lock_take(cfg_pid_file, error);
  if (fd >= 0) return quiet_fd(fd);
  if (fd == -2) {
    startup_error(nullptr, "%s", error.c_str());
    startup_setting_failed("pid_file", cfg_pid_file);
    exit(1);
  }
  const char* path = cfg_pid_file.c_str();
  {
    OwnedFd pid_fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC),
                   OwnedFd::Close::kQuiet);
    startup_error(nullptr, "pid file %s is held by pid %d", path,
                  pid_fd.valid() ? pid_file_holder(pid_fd.get()) : 0);
  }
  startup_setting_failed("pid_file", cfg_pid_file);
  exit(1);
}

// The pid file, for reading by others: kept open for the daemon's life.
OwnedFd open_pid_file() {
  int fd = fd_open(cfg_pid_file.c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0) {
    startup_setting_failed("pid_file", cfg_pid_file);
    exit(1);
  }
  return quiet_fd(fd);
}

// The pid file holds the running daemon's id and a newline; it is never removed.
void write_pid_file(int fd) {
  const char* path = cfg_pid_file.c_str();
  pid_t pid = getpid();
  if (fd_truncate(fd, 0) < 0) exit(1);
  char text[16];
  int len = snprintf(text, sizeof(text), "%d\n", static_cast<int>(pid));
  PELLD_ASSERT(len >= 1 && len <= 15);
  ssize_t written = buf_tx(fd, text, static_cast<size_t>(len), 1);
  if (written < 0) exit(1);
  PELLD_ASSERT(written == len);
  if (fsync(fd) < 0) {
    log_error_as("main", "fsync(%s): %s", path, strerror(errno));
    exit(1);
  }
}

// Before detaching, so that a bad key file is reported like a bad setting.
void load_keys() {
  std::string error;
  if (auth_load_keys(error) < 0) {
    startup_error("auth_load_keys", "%s", error.c_str());
    startup_setting_failed("auth_key_file", cfg_auth_key_file);
    exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  parse_options(argc, argv);

  config_module_setup();
  syslog_module_setup();
  config_load();

  umask(022);
  enter_work_directory();
  load_keys();
  // Both held until the daemon ends: the lock with them.
  const OwnedFd instance_lock = take_instance_lock();
  const OwnedFd pid_file = open_pid_file();
  if (opt_debug == 0) detach();

  config_dump();
  // The last daemon's pid, which it left in the file when it ended.
  const pid_t previous = pid_in_file(pid_file.get());
  write_pid_file(pid_file.get());
  clear_crash_leftovers(previous);

  if (controller_module_setup() < 0) exit(1);
  // A failed loop leaves without tear-down; the process exit releases all.
  if (controller_thread_loop() < 0) exit(1);

  controller_module_teardown();
  auth_module_teardown();
  config_module_teardown();
  syslog_module_teardown();
  return 0;
}
