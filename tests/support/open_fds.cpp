/*
 * Counts the entries of /proc/self/fd without "." and "..", and throws when the directory cannot
 * be opened.
 */
#include "open_fds.hpp"

#include <dirent.h>

#include <stdexcept>

size_t open_fd_count() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) throw std::runtime_error("opendir /proc/self/fd");
  size_t count = 0;
  while (const struct dirent* e = readdir(dir))
    if (e->d_name[0] != '.') count++;
  closedir(dir);
  return count - 1;  // the directory stream's own descriptor
}
