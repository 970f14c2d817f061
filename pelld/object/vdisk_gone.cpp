#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config.hpp"
#include "invariant.hpp"
#include "misc.hpp"
#include "object.hpp"
#include "owned_fd.hpp"
#include "store_lock.hpp"
#include "syslog.hpp"
#include "vdisk_internal.hpp"

namespace {

// After a member's removal: 1 when the vdisk has no member record left
// (memberinfo removed or missing), 0 when others remain, -1 on failure.
int last_member_gone(const char* op, const char* vdiskuuid) {
  PathBuf path;
  if (format_fitting(path, sizeof(path), "%s/VDisk/%s/memberinfo", cfg_work_directory.c_str(),
                     vdiskuuid) < 0)
    return -1;
  if (rmdir(path) == 0 || errno == ENOENT) return 1;
  if (errno == ENOTEMPTY || errno == EEXIST) return 0;
  log_error_as(op, "rmdir(%s): %s", path, strerror(errno));
  return -1;
}

// Caller holds the snapshot's lock; takes and releases the parent's.
int unlink_from_parent(const VDisk* vdisk) {
  StoreLock lock = StoreLock::parent(vdisk);
  if (!lock.held()) return -1;
  return ParentUpdate_UnrefSnapshot(vdisk);
}

}  // namespace

int read_datastore_link(const char* op, const char* vdiskuuid, char (&dsuuid)[kLinkTargetSize]) {
  PathBuf link;
  if (format_fitting(link, sizeof(link), "%s/VDisk/%s/datastore", cfg_work_directory.c_str(),
                     vdiskuuid) < 0)
    return -1;
  // One byte more than a target may have, to tell a target that does not fit.
  char target[kLinkTargetSize + 1] = {};
  ssize_t len = readlink(link, target, kLinkTargetSize);
  if (len < 0) {
    if (errno == ENOENT) return 0;  // tied to no datastore
    log_error_as(op, "readlink(%s): %s", link, strerror(errno));
    return -1;
  }
  const char* slash = strrchr(target, '/');
  if (len >= static_cast<ssize_t>(kLinkTargetSize) || slash == nullptr || slash[1] == '\0') {
    log_error_as(op, "Malformed symlink %s: %s", link, target);
    return -1;
  }
  memset(dsuuid, 0, sizeof(dsuuid));
  strcpy(dsuuid, slash + 1);
  return 1;
}

// Caller holds the vdisk lock. The steps find nothing left to do when an
// earlier run got part of the way, so running it again completes a removal.
int VDiskGone(const Hdr* hdr, VDisk* vdisk) {
  if (!uuid_usable(__func__, vdisk->vdiskuuid)) return -1;
  if (vdisk->vde.snapshot != 0 && !uuid_usable(__func__, vdisk->parentuuid)) return -1;
  char nodeuuid[16];
  node_id_text(hdr->uid, nodeuuid);
  if (MemberinfoDelete(vdisk, nodeuuid) < 0) return -1;

  int gone = last_member_gone(__func__, vdisk->vdiskuuid);
  if (gone <= 0) return gone;
  return remove_vdisk(__func__, vdisk);
}

int remove_vdisk(const char* op, const VDisk* vdisk) {
  if (vdisk->vde.snapshot != 0 && unlink_from_parent(vdisk) < 0) return -1;
  if (DatastoreUpdate_UnrefVDisk(vdisk->vdiskuuid) < 0) return -1;

  PathBuf path;
  if (vdisk_path(op, path, vdisk->vdiskuuid) < 0) return -1;
  log_info_as(op, "Delete VDisk %s", vdisk->vdiskuuid);
  // Links inside, the datastore link among them, are removed, not followed.
  int rc = rm_fr(path);
  if (rc < 0) {
    log_error_as(op, "Could not remove %s", path);
    return rc;
  }
  return 0;
}

int DatastoreUpdate_UnrefVDisk(const char* vdiskuuid) {
  if (!uuid_usable(__func__, vdiskuuid)) return -1;
  char dsuuid[kLinkTargetSize];
  int linked = read_datastore_link(__func__, vdiskuuid, dsuuid);
  if (linked <= 0) return linked;
  if (!uuid_usable(__func__, dsuuid)) return -1;
  PathBuf path;
  if (format_fitting(path, sizeof(path), "%s/Datastore/%s/vdisks/%s", cfg_work_directory.c_str(),
                     dsuuid, vdiskuuid) < 0)
    return -1;
  StoreLock lock = StoreLock::datastore(dsuuid);
  if (!lock.held()) return -1;
  log_info("Update Datastore %s unref VDisk %s", dsuuid, vdiskuuid);
  int rc = 0;
  if (unlink(path) < 0 && errno != ENOENT) {
    log_error("unlink(%s): %s", path, strerror(errno));
    rc = -1;
  }
  return rc;
}

// Caller holds the parent's lock.
int ParentUpdate_RefSnapshot(const VDisk* vdisk) {
  PELLD_ASSERT(vdisk->vde.snapshot != 0);
  if (!uuid_usable(__func__, vdisk->parentuuid) || !uuid_usable(__func__, vdisk->vdiskuuid))
    return -1;
  log_debug("%s/VDisk/%s [STAT]", cfg_work_directory.c_str(), vdisk->parentuuid);
  PathBuf parent, snapshots;
  if (vdisk_path(__func__, parent, vdisk->parentuuid) < 0 ||
      format_fitting(snapshots, sizeof(snapshots), "%s/snapshots", parent) < 0)
    return -1;
  struct stat st;
  if (lstat(parent, &st) < 0) {
    if (errno == ENOENT) return 0;  // the parent is not in the store (yet)
    log_error("lstat(%s): %s", parent, strerror(errno));
    return -1;
  }
  if (!S_ISDIR(st.st_mode)) {
    log_error("%s not a directory!", parent);
    return -1;
  }
  // A parent that is itself a snapshot has no snapshots directory.
  OwnedFd pfd = dir_open(parent);
  if (!pfd.valid()) return -1;
  OwnedFd sfd = dir_openat(pfd.get(), "snapshots");
  if (!sfd.valid()) return -1;
  int exists = entry_exists(sfd.get(), vdisk->vdiskuuid);
  if (exists != 0) return exists > 0 ? 0 : -1;
  char target[kLinkTargetSize];
  if (format_fitting(target, sizeof(target), "../../../VDisk/%s", vdisk->vdiskuuid) < 0) return -1;
  log_info("Update VDisk %s ref Snapshot %s", vdisk->parentuuid, vdisk->vdiskuuid);
  return store_symlink(__func__, sfd.get(), snapshots, vdisk->vdiskuuid, target);
}

// Caller holds the parent's lock.
int ParentUpdate_UnrefSnapshot(const VDisk* vdisk) {
  PELLD_ASSERT(vdisk->vde.snapshot != 0);
  if (!uuid_usable(__func__, vdisk->parentuuid) || !uuid_usable(__func__, vdisk->vdiskuuid))
    return -1;
  PathBuf path;
  if (format_fitting(path, sizeof(path), "%s/VDisk/%s/snapshots/%s", cfg_work_directory.c_str(),
                     vdisk->parentuuid, vdisk->vdiskuuid) < 0)
    return -1;
  log_info("Update VDisk %s unref Snapshot %s", vdisk->parentuuid, vdisk->vdiskuuid);
  if (unlink(path) == 0 || errno == ENOENT) return 0;
  log_error("unlink(%s): %s", path, strerror(errno));
  return -1;
}
