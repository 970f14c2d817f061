#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "io.hpp"
#include "store_internal.hpp"
#include "syslog.hpp"

int store_mkdir(const char* op, const char* path) {
  log_debug_as(op, "%s [MKDIR]", path);
  if (mkdir(path, 0777) == 0) {
    note_store_change();
    return 0;
  }
  if (errno == EEXIST) return 0;
  log_error_as(op, "mkdir(%s): %s", path, strerror(errno));
  return -1;
}

int store_mkdirat(const char* op, int dirfd, const char* dirpath, const char* name) {
  log_debug_as(op, "%s/%s [MKDIR]", dirpath, name);
  if (mkdirat(dirfd, name, 0777) == 0) {
    note_store_change();
    return 0;
  }
  if (errno == EEXIST) return 0;
  log_error_as(op, "mkdir(%s/%s): %s", dirpath, name, strerror(errno));
  return -1;
}

OwnedFd dir_open(const char* path) { return OwnedFd(fd_open(path, O_RDONLY | O_DIRECTORY, 0)); }

OwnedFd dir_open_if_exists(const char* op, const char* path) {
  for (;;) {
    OwnedFd fd(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) return fd;
    if (errno == EINTR) continue;
    if (errno != ENOENT) log_error_as(op, "open(%s): %s", path, strerror(errno));
    return fd;
  }
}

void dir_sync(const char* op, int dirfd) {
  if (fsync(dirfd) < 0) log_warn_as(op, "fsync(%d): %s", dirfd, strerror(errno));
}

namespace {
unsigned long long store_changes = 0;
}  // namespace

void note_store_change() { store_changes++; }

ChangeWatch::ChangeWatch() : start_(store_changes) {}

bool ChangeWatch::changed() const { return store_changes != start_; }

void dir_sync_if_changed(const char* op, int dirfd, const ChangeWatch& watch) {
  if (watch.changed()) dir_sync(op, dirfd);
}

int entry_exists(int dirfd, const char* name) {
  struct stat st;
  // Without following links, a dangling link still counts as existing.
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return 1;
  return errno == ENOENT ? 0 : -1;
}

int store_symlink(const char* op, int dirfd, const char* dirpath, const char* name,
                  const char* target) {
  log_debug_as(op, "%s/%s [SYMLINK %s]", dirpath, name, target);
  if (symlinkat(target, dirfd, name) == 0) {
    note_store_change();
    return 0;
  }
  log_error_as(op, "symlink(%s/%s, %s): %s", dirpath, name, target, strerror(errno));
  return -1;
}
