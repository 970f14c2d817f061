/*
 * Builds the member paths of a vdisk's store directory and wraps the small file steps done there:
 * making a directory, opening one without following links, and reading a number attribute.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "io.hpp"
#include "object.hpp"
#include "owned_fd.hpp"
#include "syslog.hpp"
#include "vdisk_internal.hpp"

// The longest id, 4294967295, takes ten digits and a NUL, so 16 bytes never cut it.
void node_id_text(uint32_t nodeid, char (&text)[16]) { snprintf(text, sizeof(text), "%u", nodeid); }

int memberinfo_path(PathBuf& buf, const char* vdiskpath) {
  return format_fitting(buf, sizeof(buf), "%s/memberinfo", vdiskpath);
}

int member_path(PathBuf& buf, const char* vdiskpath, const char* nodeuuid) {
  return format_fitting(buf, sizeof(buf), "%s/memberinfo/%s", vdiskpath, nodeuuid);
}

int vdisk_mkdir(const char* op, const char* path) {
  log_debug_as(op, "%s [MKDIR]", path);
  // A directory that already exists counts as a failure here (EEXIST), and only a real creation
  // notes a store change.
  if (mkdir(path, 0777) == 0) {
    note_store_change();
    return 0;
  }
  log_error_as(op, "mkdir(%s): %s", path, strerror(errno));
  return -1;
}

OwnedFd dir_openat(int dirfd, const char* name) {
  // These directories are never links: one must not lead writes out of the store.
  return OwnedFd(fd_openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0));
}

int attr_load_ull(const char* op, int dirfd, const char* dirpath, const char* key,
                  unsigned long long* value) {
  unsigned long long loaded = 0;
  int rc = AttrLoad(dirfd, key, "%llu", &loaded);
  // Only exactly one converted value is success, so `*value` stays untouched otherwise.
  if (rc != 1) {
    log_load_failure(op, dirpath, key, rc);
    return -1;
  }
  log_debug_as(op, "%s/%s=%llu", dirpath, key, loaded);
  *value = loaded;
  return 0;
}
