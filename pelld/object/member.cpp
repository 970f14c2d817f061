#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config.hpp"
#include "invariant.hpp"
#include "io.hpp"
#include "misc.hpp"
#include "object.hpp"
#include "owned_fd.hpp"
#include "store_lock.hpp"
#include "syslog.hpp"
#include "vdisk_internal.hpp"

namespace {

// Ordinary vdisks carry this snapshot limit in every member record.
constexpr int kSnapLimit = 10;

// The member's own attributes from its latest entry; stops at the first
// failure.
int write_member_attributes(const char* op, const VDisk* vdisk, int mbfd, const char* mbpath) {
  const VDiskEntry& vde = vdisk->vde;
  if (attr_write(op, mbfd, mbpath, "membership_gen_count", "%u",
                 static_cast<unsigned>(ntohs(vde.name.mshipgencnt))) < 0 ||
      attr_write(op, mbfd, mbpath, "numkeys", "%llu",
                 static_cast<unsigned long long>(vde.numkeys)) < 0 ||
      attr_write(op, mbfd, mbpath, "seqno", "%llu", static_cast<unsigned long long>(vde.seqno)) <
          0 ||
      attr_write(op, mbfd, mbpath, "status", "%u", static_cast<unsigned>(vde.status)) < 0 ||
      attr_write(op, mbfd, mbpath, "port", "%u", static_cast<unsigned>(vde.port)) < 0 ||
      attr_write(op, mbfd, mbpath, "st_mem", "%u", static_cast<unsigned>(vde.st_mem)) < 0)
    return -1;
  if (vde.snapshot == 0 && attr_write(op, mbfd, mbpath, "snap_limit", "%d", kSnapLimit) < 0)
    return -1;
  return 0;
}

int write_frontends(const char* op, const VDisk* vdisk, int mbfd, const char* mbpath) {
  std::string text;
  text.reserve(16 * vdisk->frontends.size() + 1);
  for (const Frontend& fe : vdisk->frontends) {
    text.append(fe.ipaddr, strnlen(fe.ipaddr, sizeof(fe.ipaddr)));
    text += '\n';
  }
  log_debug_as(op, "%s/frontend", mbpath);
  return attr_store_named(op, mbfd, mbpath, "frontend", text) < 0 ? -1 : 0;
}

// The link to the member node's status is made once and never replaced.
int link_nodestatus(const char* op, int mbfd, const char* mbpath, const char* nodeuuid) {
  int exists = entry_exists(mbfd, "nodestatus");
  if (exists != 0) return exists > 0 ? 0 : -1;
  char target[kLinkTargetSize];
  if (format_fitting(target, sizeof(target), "../../../../Node/%s/status", nodeuuid) < 0) return -1;
  return store_symlink(op, mbfd, mbpath, "nodestatus", target);
}

// The node's directory exists without a datastoremember file: this host
// has not yet had the node's DS_PING. Caller holds the node's lock.
bool node_without_datastore(const char* nodeuuid) {
  PathBuf dir, file;
  if (node_path_str("MemberinfoCreate", dir, nodeuuid) < 0 ||
      format_fitting(file, sizeof(file), "%s/datastoremember", dir) < 0)
    return false;
  struct stat st;
  return lstat(dir, &st) == 0 && lstat(file, &st) < 0 && errno == ENOENT;
}

// Returned by ref_node_and_find_datastore for a node without a datastore.
constexpr int kNoDatastore = -2;

// Caller holds the vdisk lock; takes and releases the node's lock. The
// member node's datastore uuid goes to `dsuuid` when the vdisk still lacks
// its datastore link (*load_ds), else it stays empty. kNoDatastore when the
// node has none (yet), else 0 or -1.
int ref_node_and_find_datastore(const char* nodeuuid, const char* vdiskuuid, bool load_ds,
                                char (&dsuuid)[16]) {
  memset(dsuuid, 0, sizeof(dsuuid));
  StoreLock lock = StoreLock::node(nodeuuid);
  if (!lock.held()) return -1;
  int rc = NodeUpdate_RefVDisk(nodeuuid, vdiskuuid);
  if (rc == 0 && load_ds) {
    rc = NodeLoad_DSMember(nodeuuid, dsuuid, sizeof(dsuuid));
    if (rc < 0 && node_without_datastore(nodeuuid)) rc = kNoDatastore;
  }
  return rc == kNoDatastore ? rc : rc < 0 ? -1 : 0;
}

// The vdisk's own datastore link (under the vdisk lock only), then the
// datastore's back link under the datastore's lock.
int link_datastore(const char* op, const char* vdiskuuid, const char* vdiskpath, int vdiskfd,
                   const char* dsuuid) {
  if (!uuid_usable(op, dsuuid)) return -1;
  char target[kLinkTargetSize];
  if (format_fitting(target, sizeof(target), "../../Datastore/%s", dsuuid) < 0) return -1;
  if (store_symlink(op, vdiskfd, vdiskpath, "datastore", target) < 0) return -1;
  StoreLock lock = StoreLock::datastore(dsuuid);
  if (!lock.held()) return -1;
  return DatastoreUpdate_RefVDisk(dsuuid, vdiskuuid);
}

// NodeUpdate_RefVDisk and DatastoreUpdate_RefVDisk: the link `vdiskuuid` to
// the vdisk in the directory `dirpath`, unless an entry of that name exists.
int ref_vdisk(const char* op, const char* dirpath, const char* vdiskuuid) {
  OwnedFd fd = dir_open(dirpath);
  if (!fd.valid()) return -1;
  int exists = entry_exists(fd.get(), vdiskuuid);
  if (exists != 0) return exists > 0 ? 0 : -1;
  char target[kLinkTargetSize];
  if (format_fitting(target, sizeof(target), "../../../VDisk/%s", vdiskuuid) < 0) return -1;
  return store_symlink(op, fd.get(), dirpath, vdiskuuid, target);
}

// One member node id per line; the rest of a line after its digits is
// ignored. 0 with the list filled, or -1 with the list empty after logging.
int parse_membership(const std::string& text, const char* vdiskpath, MemberList* members,
                     int32_t* count) {
  if (text.back() != '\n') {
    log_error_as("MembershipLoad", "Malformed file %s/membership", vdiskpath);
    return -1;
  }
  int32_t n = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    // Parse each line on its own: strtoul would skip an empty line's newline.
    std::string line = text.substr(start, end - start);
    start = end + 1;
    Member& m = members->emplace_back();
    n++;
    m.mbe.node = static_cast<uint32_t>(strtoul(line.c_str(), nullptr, 10));
    if (m.mbe.node == 0) {
      log_error_as("MembershipLoad", "Malformed file %s/membership", vdiskpath);
      members->clear();
      return -1;
    }
    MemberInit(&m, nullptr);
    log_debug_as("MembershipLoad", "%s/membership=%s [%d]", vdiskpath, m.uuid, n);
  }
  *count = n;
  return 0;
}

}  // namespace

int MemberinfoCreate(const VDisk* vdisk, const char* vdiskpath, int vdiskfd, const char* nodeuuid,
                     int mbfd) {
  log_info("Update VDisk %s add Member %s", vdisk->vdiskuuid, nodeuuid);
  if (!uuid_usable(__func__, vdisk->vdiskuuid) || !uuid_usable(__func__, nodeuuid)) return -1;
  PathBuf mbpath;
  if (member_path(mbpath, vdiskpath, nodeuuid) < 0) return -1;

  if (write_member_attributes(__func__, vdisk, mbfd, mbpath) < 0) return -1;
  // Without frontends the member cannot serve the vdisk yet: no links.
  if (vdisk->frontends.empty()) return 0;
  if (write_frontends(__func__, vdisk, mbfd, mbpath) < 0) return -1;
  if (link_nodestatus(__func__, mbfd, mbpath, nodeuuid) < 0) return -1;

  // Only a missing entry counts as lacking; one that cannot be examined is
  // left alone.
  bool load_ds = entry_exists(vdiskfd, "datastore") == 0;
  char dsuuid[16];
  int rc = ref_node_and_find_datastore(nodeuuid, vdisk->vdiskuuid, load_ds, dsuuid);
  if (rc == kNoDatastore) {
    // A PING that overtook the node's DS_PING: the next one after it applies.
    log_notice("VDisk %s of node %u deferred: node has no datastore yet", vdisk->vdiskuuid,
               static_cast<unsigned>(strtoul(nodeuuid, nullptr, 10)));
    return -1;
  }
  if (rc < 0) return -1;
  if (!load_ds || dsuuid[0] == '\0') return 0;
  return link_datastore(__func__, vdisk->vdiskuuid, vdiskpath, vdiskfd, dsuuid);
}

int NodeUpdate_RefVDisk(const char* nodeuuid, const char* vdiskuuid) {
  log_info("Update Node %s ref VDisk %s", nodeuuid, vdiskuuid);
  if (!uuid_usable(__func__, nodeuuid) || !uuid_usable(__func__, vdiskuuid)) return -1;
  PathBuf dirpath;
  if (format_fitting(dirpath, sizeof(dirpath), "%s/Node/%s/vdisks", cfg_work_directory.c_str(),
                     nodeuuid) < 0)
    return -1;
  return ref_vdisk(__func__, dirpath, vdiskuuid);
}

int DatastoreUpdate_RefVDisk(const char* dsuuid, const char* vdiskuuid) {
  log_info("Update Datastore %s ref VDisk %s", dsuuid, vdiskuuid);
  if (!uuid_usable(__func__, dsuuid) || !uuid_usable(__func__, vdiskuuid)) return -1;
  PathBuf dirpath;
  if (format_fitting(dirpath, sizeof(dirpath), "%s/Datastore/%s/vdisks", cfg_work_directory.c_str(),
                     dsuuid) < 0)
    return -1;
  return ref_vdisk(__func__, dirpath, vdiskuuid);
}

int MemberinfoDelete(const VDisk* vdisk, const char* nodeuuid) {
  log_info("Update VDisk %s delete Member %s", vdisk->vdiskuuid, nodeuuid);
  if (!uuid_usable(__func__, vdisk->vdiskuuid) || !uuid_usable(__func__, nodeuuid)) return -1;
  PathBuf path;
  if (format_fitting(path, sizeof(path), "%s/VDisk/%s/memberinfo/%s", cfg_work_directory.c_str(),
                     vdisk->vdiskuuid, nodeuuid) < 0)
    return -1;
  note_store_change();
  if (rm_fr(path) < 0) {
    log_error("Could not remove %s", path);
    return -1;
  }
  return NodeUpdate_UnrefVDisk(nodeuuid, vdisk->vdiskuuid);
}

int NodeUpdate_UnrefVDisk(const char* nodeuuid, const char* vdiskuuid) {
  log_info("Update Node %s unref VDisk %s", nodeuuid, vdiskuuid);
  if (!uuid_usable(__func__, nodeuuid) || !uuid_usable(__func__, vdiskuuid)) return -1;
  StoreLock lock = StoreLock::node(nodeuuid);
  if (!lock.held()) return -1;
  int rc = -1;
  PathBuf path;
  if (format_fitting(path, sizeof(path), "%s/Node/%s/vdisks/%s", cfg_work_directory.c_str(),
                     nodeuuid, vdiskuuid) == 0) {
    struct stat st;
    if (lstat(path, &st) == 0) {
      log_debug("%s [UNLINK]", path);
      note_store_change();
      rc = 0;
      if (unlink(path) < 0) {
        log_error("unlink(%s): %s", path, strerror(errno));
        rc = -1;
      }
    } else if (errno == ENOENT) {
      rc = 0;
    } else {
      log_error("lstat(%s): %s", path, strerror(errno));
    }
  }
  return rc;
}

int MembershipStore(const VDisk* vdisk, const char* vdiskpath, int vdiskfd) {
  // An empty list leaves the stored one as it is.
  if (vdisk->members.empty()) return 0;
  std::string text;
  text.reserve(16 * vdisk->members.size() + 1);
  for (const Member& m : vdisk->members) {
    char line[16];
    snprintf(line, sizeof(line), "%u\n", m.mbe.node);
    text += line;
  }
  log_debug("%s/membership", vdiskpath);
  return attr_store_named(__func__, vdiskfd, vdiskpath, "membership", text) < 0 ? -1 : 0;
}

int MembershipLoad(MemberList* members, int32_t* members_count, const char* vdiskpath,
                   int vdiskfd) {
  PELLD_ASSERT(members->empty());
  OwnedFd fd(fd_openat(vdiskfd, "membership", O_RDONLY | O_NOFOLLOW, 0));
  if (!fd.valid()) return -1;
  std::string text;
  ssize_t size = FileLoad(fd.get(), text);
  if (size <= 0) return size < 0 ? -1 : 0;
  int32_t count = 0;
  if (parse_membership(text, vdiskpath, members, &count) < 0) return -1;
  if (members_count != nullptr) *members_count = count;
  return 0;
}
