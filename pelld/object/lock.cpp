#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config.hpp"
#include "invariant.hpp"
#include "io.hpp"
#include "misc.hpp"
#include "object.hpp"
#include "store_internal.hpp"
#include "syslog.hpp"

namespace {

constexpr int kFirstSleepMs = 50;

// Removes the file of a lock attempt that failed after creating it, so that
// the failure does not leave the object locked.
// Logged as PathLock, the operation that failed.
void abandon_lock_file(const char* path) {
  if (unlink(path) < 0) log_warn_as("PathLock", "unlink(%s): %s", path, strerror(errno));
}

}  // namespace

int PathLock(const char* path, int timeout_ms) {
  if (strnlen(path, kPathSize) >= kPathSize) return -1;
  log_info("Lock %s", path);
  char holder[16];
  int holder_len = snprintf(holder, sizeof(holder), "%d\n", static_cast<int>(getpid()));

  int slept_ms = 0;
  int next_sleep_ms = kFirstSleepMs;
  int fd;
  for (;;) {
    fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0666);
    if (fd >= 0) break;
    if (errno == EINTR) continue;
    if (errno != EEXIST) {
      log_error("open(%s): %s", path, strerror(errno));
      return -2;
    }
    if (timeout_ms <= 0) return -1;
    if (slept_ms >= timeout_ms || next_sleep_ms > timeout_ms) {
      log_notice("Timed out locking %s", path);
      return -1;
    }
    log_notice("Contention on %s, sleep %dms", path, next_sleep_ms);
    msleep(next_sleep_ms);
    slept_ms += next_sleep_ms;
    next_sleep_ms *= 2;
  }

  if (buf_tx(fd, holder, static_cast<size_t>(holder_len), 1) != holder_len) {
    fd_close(fd);
    abandon_lock_file(path);
    return -3;
  }
  if (fsync(fd) < 0) {
    log_warn("fsync(%s): %s", path, strerror(errno));
    fd_close(fd);
    abandon_lock_file(path);
    return -4;
  }
  fd_close(fd);
  return 0;
}

void PathUnlock(const char* path) {
  log_info("Unlock %s", path);
  if (unlink(path) < 0) log_warn("unlink(%s): %s", path, strerror(errno));
}

// The wrappers refuse a name that does not fit, and a uuid or node id text
// that is not a single safe component, before touching /tmp.

int NodeLock(uint32_t nodeid) {
  PathBuf name;
  if (format_fitting(name, sizeof(name), "/tmp/NODE-%u", nodeid) < 0) return -1;
  return PathLock(name, cfg_node_lock_timeout_ms);
}

void NodeUnlock(uint32_t nodeid) {
  PathBuf name;
  if (format_fitting(name, sizeof(name), "/tmp/NODE-%u", nodeid) < 0) return;
  PathUnlock(name);
}

int NodeLockStr(const char* nodeuuid) {
  PathBuf name;
  if (!uuid_usable(__func__, nodeuuid)) return -1;
  if (format_fitting(name, sizeof(name), "/tmp/NODE-%s", nodeuuid) < 0) return -1;
  return PathLock(name, cfg_node_lock_timeout_ms);
}

void NodeUnlockStr(const char* nodeuuid) {
  PathBuf name;
  if (!uuid_usable(__func__, nodeuuid)) return;
  if (format_fitting(name, sizeof(name), "/tmp/NODE-%s", nodeuuid) < 0) return;
  PathUnlock(name);
}

int DatastoreLock(const DatastoreEntry* dse) {
  char dsuuid[16];
  dse_uuid_text(dse, dsuuid);
  PathBuf name;
  if (!uuid_usable(__func__, dsuuid)) return -1;
  if (format_fitting(name, sizeof(name), "/tmp/DS-%.*s", static_cast<int>(kUuidLen), dsuuid) < 0)
    return -1;
  return PathLock(name, cfg_datastore_lock_timeout_ms);
}

void DatastoreUnlock(const DatastoreEntry* dse) {
  char dsuuid[16];
  dse_uuid_text(dse, dsuuid);
  PathBuf name;
  if (!uuid_usable(__func__, dsuuid)) return;
  if (format_fitting(name, sizeof(name), "/tmp/DS-%.*s", static_cast<int>(kUuidLen), dsuuid) < 0)
    return;
  PathUnlock(name);
}

int DatastoreLockStr(const char* dsuuid) {
  PathBuf name;
  if (!uuid_usable(__func__, dsuuid)) return -1;
  if (format_fitting(name, sizeof(name), "/tmp/DS-%s", dsuuid) < 0) return -1;
  return PathLock(name, cfg_datastore_lock_timeout_ms);
}

void DatastoreUnlockStr(const char* dsuuid) {
  PathBuf name;
  if (!uuid_usable(__func__, dsuuid)) return;
  if (format_fitting(name, sizeof(name), "/tmp/DS-%s", dsuuid) < 0) return;
  PathUnlock(name);
}

int VDiskLock(const VDisk* vdisk) {
  PathBuf name;
  if (!uuid_usable(__func__, vdisk->vdiskuuid)) return -1;
  if (format_fitting(name, sizeof(name), "/tmp/VDISK-%s", vdisk->vdiskuuid) < 0) return -1;
  return PathLock(name, cfg_vdisk_lock_timeout_ms);
}

void VDiskUnlock(const VDisk* vdisk) {
  PathBuf name;
  if (!uuid_usable(__func__, vdisk->vdiskuuid)) return;
  if (format_fitting(name, sizeof(name), "/tmp/VDISK-%s", vdisk->vdiskuuid) < 0) return;
  PathUnlock(name);
}

// A snapshot's parent lock is the parent vdisk's own lock.
int ParentLock(const VDisk* vdisk) {
  PELLD_ASSERT(vdisk->vde.snapshot != 0);
  PathBuf name;
  if (!uuid_usable(__func__, vdisk->parentuuid)) return -1;
  if (format_fitting(name, sizeof(name), "/tmp/VDISK-%s", vdisk->parentuuid) < 0) return -1;
  return PathLock(name, cfg_vdisk_lock_timeout_ms);
}

void ParentUnlock(const VDisk* vdisk) {
  PELLD_ASSERT(vdisk->vde.snapshot != 0);
  PathBuf name;
  if (!uuid_usable(__func__, vdisk->parentuuid)) return;
  if (format_fitting(name, sizeof(name), "/tmp/VDISK-%s", vdisk->parentuuid) < 0) return;
  PathUnlock(name);
}
