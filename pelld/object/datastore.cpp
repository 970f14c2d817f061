#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config.hpp"
#include "io.hpp"
#include "misc.hpp"
#include "object.hpp"
#include "owned_fd.hpp"
#include "store_internal.hpp"
#include "syslog.hpp"

namespace {

constexpr int kUuidWidth = static_cast<int>(kUuidLen);

// The seven attributes, in order; stops at the first failure.
int write_datastore_attributes(const char* op, int fd, const char* path,
                               const DatastoreEntry* dse) {
  // The precisions bound how far each text field is read, so one filled to its last byte without a
  // terminating NUL is not overrun.
  if (attr_write(op, fd, path, "uuid", "%.*s", kUuidWidth, dse->uuid) < 0 ||
      attr_write(op, fd, path, "name", "%.*s", static_cast<int>(sizeof(dse->name)), dse->name) <
          0 ||
      attr_write(op, fd, path, "description", "%.*s", static_cast<int>(sizeof(dse->description)),
                 dse->description) < 0 ||
      attr_write(op, fd, path, "sector_size", "%u", dse->sector_size) < 0 ||
      attr_write(op, fd, path, "replicas", "%u", dse->replicas) < 0 ||
      attr_write(op, fd, path, "stripes", "%u", dse->stripes) < 0 ||
      attr_write(op, fd, path, "overcommit", "%u", dse->overcommit) < 0)
    return -1;
  return 0;
}

// Links the sender under members/ unless an entry of its name is there,
// whatever that entry is.
int ref_member(const char* op, int fd, const char* path, const char* dsuuid, uint32_t nodeid) {
  PathBuf members_path;
  if (format_fitting(members_path, sizeof(members_path), "%s/members", path) < 0) return -1;
  OwnedFd members(fd_openat(fd, "members", O_RDONLY | O_DIRECTORY, 0));
  if (!members.valid()) return -1;
  char nodeuuid[16];
  snprintf(nodeuuid, sizeof(nodeuuid), "%u", nodeid);
  int exists = entry_exists(members.get(), nodeuuid);
  if (exists != 0) return exists < 0 ? -1 : 0;
  char target[kLinkTargetSize];
  if (format_fitting(target, sizeof(target), "../../../Node/%s", nodeuuid) < 0) return -1;
  log_info_as(op, "Update Datastore %.*s ref Node %s", kUuidWidth, dsuuid, nodeuuid);
  return store_symlink(op, members.get(), members_path, nodeuuid, target);
}

}  // namespace

int DatastoreCreate(const Hdr* hdr, const DatastoreEntry* dse) {
  char dsuuid[16];
  dse_uuid_text(dse, dsuuid);
  log_info("Create Datastore %.*s", kUuidWidth, dsuuid);
  ChangeWatch watch;
  PathBuf top, path;
  if (datastore_path(__func__, path, dsuuid) < 0 || datastore_top_path(top) < 0) return -1;
  if (store_mkdir(__func__, top) < 0 || store_mkdir(__func__, path) < 0) return -1;
  OwnedFd fd = dir_open(path);
  if (!fd.valid()) return -1;
  int rc = write_datastore_attributes(__func__, fd.get(), path, dse);
  if (rc == 0) rc = store_mkdirat(__func__, fd.get(), path, "vdisks");
  if (rc == 0) rc = store_mkdirat(__func__, fd.get(), path, "members");
  if (rc == 0) rc = ref_member(__func__, fd.get(), path, dsuuid, hdr->uid);
  dir_sync_if_changed(__func__, fd.get(), watch);
  return rc;
}

int DatastoreUpdate_UnrefNode(const char* dsuuid, const char* nodeuuid) {
  log_info("Update Datastore %s unref Node %s", dsuuid, nodeuuid);
  PathBuf path, members, link;
  if (datastore_path(__func__, path, dsuuid) < 0 || !uuid_usable(__func__, nodeuuid) ||
      format_fitting(members, sizeof(members), "%s/members", path) < 0 ||
      format_fitting(link, sizeof(link), "%s/%s", members, nodeuuid) < 0)
    return -1;
  // A link already gone is no error: the call must still reach the rmdir below, which decides
  // whether the datastore goes too.
  if (unlink(link) < 0 && errno != ENOENT) {
    log_error("unlink(%s): %s", link, strerror(errno));
    return -1;
  }
  // The members directory goes only when it is empty: then the node was
  // the datastore's last member.
  if (rmdir(members) < 0) {
    if (errno == ENOTEMPTY || errno == EEXIST) return 0;
    // A members directory that is already missing counts as empty, so a deletion cut short after
    // the rmdir is finished by the next call.
    if (errno != ENOENT) {
      log_error("rmdir(%s): %s", members, strerror(errno));
      return -1;
    }
  }
  log_info("Delete Datastore %s", dsuuid);
  if (rm_fr(path) != 0) {
    log_error("Could not remove %s", path);
    return -1;
  }
  return 0;
}

int DatastoreLoad(const char* dsuuid, DatastoreEntry* dse) {
  log_info("Load Datastore %s", dsuuid);
  memset(dse, 0, sizeof(*dse));
  PathBuf path;
  if (datastore_path(__func__, path, dsuuid) < 0) return -1;
  log_debug("%s [OPEN]", path);
  OwnedFd fd = dir_open(path);
  if (!fd.valid()) return -1;
  if (attr_load_text(__func__, fd.get(), path, "uuid", dse->uuid, sizeof(dse->uuid)) < 0 ||
      attr_load_text(__func__, fd.get(), path, "name", dse->name, sizeof(dse->name)) < 0 ||
      attr_load_text(__func__, fd.get(), path, "description", dse->description,
                     sizeof(dse->description)) < 0)
    return -1;
  uint32_t v;
  if (attr_load_uint(__func__, fd.get(), path, "sector_size", 32, &v) < 0) return -1;
  dse->sector_size = v;
  if (attr_load_uint(__func__, fd.get(), path, "replicas", 16, &v) < 0) return -1;
  dse->replicas = static_cast<uint16_t>(v);
  if (attr_load_uint(__func__, fd.get(), path, "stripes", 16, &v) < 0) return -1;
  dse->stripes = static_cast<uint16_t>(v);
  if (attr_load_uint(__func__, fd.get(), path, "overcommit", 8, &v) < 0) return -1;
  dse->overcommit = static_cast<uint8_t>(v);
  return 0;
}
