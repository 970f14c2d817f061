// Whether the fence-check program can be started at all. Looked at when the
// daemon starts and after every SIGHUP, so that a missing program shows long
// before the first rise of a generation count needs it.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "config.hpp"
#include "object.hpp"
#include "syslog.hpp"

std::string fence_program_unusable(const char* path) {
  struct stat st;
  if (stat(path, &st) < 0) return strerror(errno);
  if (!S_ISREG(st.st_mode)) return "Not a regular file";
  if (access(path, X_OK) < 0) return strerror(errno);
  return {};
}

void fence_program_check() {
  const char* program = cfg_fence_check.c_str();
  std::string problem = fence_program_unusable(program);
  if (!problem.empty()) {
    log_warn("Fence check program %s is not executable: %s", program, problem.c_str());
  }
}
