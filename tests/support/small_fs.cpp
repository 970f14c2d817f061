/*
 * Gives a test a file system small enough to fill, and fills it.
 */
#include "small_fs.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool mount_small_tmpfs(const std::string& dir, const char* size, std::string& error) {
  if (geteuid() != 0) {
    error = "needs root to mount a small tmpfs";
    return false;
  }
  const std::string options = std::string("size=") + size;
  // The tree is made private before the mount, since with shared propagation the tmpfs would also
  // appear in the namespace the process left.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    error = std::string("mount: ") + strerror(errno);
    return false;
  }
  return true;
}

void fill_file_system(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  char page[4096] = {};
  // Ends when write fails, normally for lack of room.
  while (write(fd, page, sizeof(page)) > 0) {
  }
  close(fd);
}
