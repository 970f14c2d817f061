// Moving an entry another user planted at a lock's name out of the way.
//
// Whatever the entry is (a file, a FIFO, a link, a directory full of files),
// one rename to a hidden name in the same directory frees the lock's name at
// once; the tree is removed afterwards, walking by descriptors so that a link
// or a directory the user swaps in meanwhile never leads the walk elsewhere.
// The walk has a budget of entries and a depth limit: what it cannot remove
// stays under the hidden name for the system's /tmp clean-up, and the lock's
// name is free either way.

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "misc.hpp"
#include "object.hpp"
#include "owned_fd.hpp"
#include "store_internal.hpp"
#include "syslog.hpp"

namespace {

constexpr int kNameTries = 8;
constexpr int kMaxDepth = 16;
constexpr int kEntryBudget = 4096;

// "<dir>/.<name>.<12 hex digits>.aside": hidden, apart from the breaker name
// ".<name>.break" and from every lock name, and not to be guessed by a user
// who would take the names beforehand to keep the entry where it is.
int aside_name(PathBuf& name, const char* path) {
  const char* slash = strrchr(path, '/');
  const int dirlen = slash == nullptr ? 0 : static_cast<int>(slash - path + 1);
  const char* base = slash == nullptr ? path : slash + 1;
  char suffix[13];
  unpredictable_suffix(suffix);
  return format_fitting(name, sizeof(name), "%.*s.%s.%s.aside", dirlen, path, base, suffix);
}

// Every descriptor opened here is closed quietly: the walk only tells
// whether everything went.

// Removes what lies below the directory `fd` (closed here) within `budget`
// entries; false when something is left.
bool empty_dir(OwnedFd fd, int depth, int& budget) {
  OwnedDir dir = dir_stream(std::move(fd));
  if (!dir) return false;
  bool all = true;
  while (struct dirent* ent = readdir(dir.get())) {
    if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) continue;
    if (--budget < 0) {
      all = false;
      break;
    }
    const int dfd = dirfd(dir.get());
    if (unlinkat(dfd, ent->d_name, 0) == 0) continue;
    if (errno != EISDIR) {
      all = false;
      continue;
    }
    // A directory: opened without following a link, so one swapped in for it
    // is never entered.
    OwnedFd sub = quiet_fd(depth < kMaxDepth ? openat(dfd, ent->d_name,
                                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                          : -1);
    if (!sub.valid() || !empty_dir(std::move(sub), depth + 1, budget) ||
        unlinkat(dfd, ent->d_name, AT_REMOVEDIR) < 0)
      all = false;
  }
  return all;
}

// Removes the entry at `name` and, for a directory, its tree. False when
// something is left behind.
bool remove_aside(const char* name, const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return unlink(name) == 0;
  OwnedFd fd = quiet_fd(open(name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat now;
  if (fstat(fd.get(), &now) < 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) return false;
  int budget = kEntryBudget;
  return empty_dir(std::move(fd), 1, budget) && rmdir(name) == 0;
}

}  // namespace

bool move_lock_entry_aside(const char* path, const struct stat& expected) {
  PathBuf name;
  for (int tries = 0; tries < kNameTries; tries++) {
    if (aside_name(name, path) < 0) return false;
    if (renameat2(AT_FDCWD, path, AT_FDCWD, name, RENAME_NOREPLACE) == 0) break;
    if (errno != EEXIST) return false;
    if (tries == kNameTries - 1) return false;
  }
  struct stat moved;
  if (lstat(name, &moved) < 0) return false;
  if (moved.st_dev != expected.st_dev || moved.st_ino != expected.st_ino) {
    // Not the entry that was judged foreign: put it back where it was.
    if (renameat2(AT_FDCWD, name, AT_FDCWD, path, RENAME_NOREPLACE) < 0)
      log_warn_as("PathLock", "rename(%s, %s): %s", name, path, strerror(errno));
    return false;
  }
  if (!remove_aside(name, moved))
    log_notice_as("PathLock", "Moved foreign lock %s to %s, not all of it removed", path, name);
  return true;
}
