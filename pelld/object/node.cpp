#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "config.hpp"
#include "invariant.hpp"
#include "io.hpp"
#include "object.hpp"
#include "owned_fd.hpp"
#include "store_internal.hpp"
#include "syslog.hpp"

namespace {

// The header size of a node with node status 1 is its backup channel's
// address, first octet most significant.
int size_to_address(uint32_t size, char (&text)[16]) {
  struct in_addr addr;
  // s_addr is in network byte order, so htonl puts the most significant octet first on every host:
  // size 0x0A000005 gives a text that starts with 10 and ends with 5.
  addr.s_addr = htonl(size);
  return inet_ntop(AF_INET, &addr, text, sizeof(text)) == nullptr ? -1 : 0;
}

// The attributes NodeCreate writes, in order; stops at the first failure.
int write_node_attributes(const char* op, int fd, const char* path, const Hdr* hdr,
                          const char* ipaddr) {
  if (attr_write(op, fd, path, "version", "v%u.%u", hdr->major, hdr->minor) < 0 ||
      attr_write(op, fd, path, "uuid", "%u", hdr->uid) < 0 ||
      attr_write(op, fd, path, "status", "%d", 1) < 0 ||
      attr_write(op, fd, path, "nodestatus", "%u", hdr->nodestatus) < 0 ||
      attr_write(op, fd, path, "vendor", "%.*s", static_cast<int>(sizeof(hdr->vendor)),
                 hdr->vendor) < 0 ||
      attr_write(op, fd, path, "model", "%.*s", static_cast<int>(sizeof(hdr->model)), hdr->model) <
          0 ||
      attr_write(op, fd, path, "freespace", "%u", hdr->revision.freespace) < 0 ||
      attr_write(op, fd, path, "utilization", "%u", hdr->revision.utilization) < 0 ||
      attr_write(op, fd, path, "revision", "%.*s", static_cast<int>(sizeof(hdr->revision.rev)),
                 hdr->revision.rev) < 0 ||
      attr_write(op, fd, path, "serial", "%.*s", static_cast<int>(sizeof(hdr->serial)),
                 hdr->serial) < 0 ||
      attr_write(op, fd, path, "hbtl", "%.*s", static_cast<int>(sizeof(hdr->hbtl)), hdr->hbtl) <
          0 ||
      attr_write(op, fd, path, "performance", "%u", hdr->performance) < 0 ||
      attr_write(op, fd, path, "hostid", "%u", hdr->hostid) < 0)
    return -1;

  char backupchannel[16] = "0.0.0.0";
  uint32_t size = hdr->size;
  if (hdr->nodestatus == 1) {
    if (size_to_address(hdr->size, backupchannel) < 0) {
      log_error_as(op, "inet_ntop(): %s", strerror(errno));
      return -1;
    }
    size = 0;
  }
  if (attr_write(op, fd, path, "size", "%u", size) < 0 ||
      attr_write(op, fd, path, "backupchannel", "%s", backupchannel) < 0 ||
      attr_write(op, fd, path, "ipaddr", "%s", ipaddr) < 0)
    return -1;
  unsigned long now = static_cast<unsigned long>(time(nullptr));
  return attr_write_always(op, fd, path, "lastping", "%lu", now) < 0 ? -1 : 0;
}

// The message types NodeCreate accepts. HEARTBEAT is left out, in line with the rule that a
// heartbeat does not create a node.
bool is_node_message(uint8_t type) {
  return type == PING || type == DS_PING || type == AUX_PING || type == SINGLE_VDISK_PING ||
         type == VDISK_DELETED;
}

}  // namespace

int NodeCreate(const Hdr* hdr, const char* ipaddr) {
  PELLD_ASSERT(is_node_message(hdr->type));
  log_info("Create Node %u", hdr->uid);
  PathBuf top, path;
  if (node_top_path(top) < 0 || node_path(path, hdr->uid) < 0) return -1;
  if (store_mkdir(__func__, top) < 0 || store_mkdir(__func__, path) < 0) return -1;
  OwnedFd fd = dir_open(path);
  if (!fd.valid()) return -1;
  int rc = store_mkdirat(__func__, fd.get(), path, "vdisks");
  if (rc == 0) rc = write_node_attributes(__func__, fd.get(), path, hdr, ipaddr);
  // Unconditional: lastping is rewritten with every message.
  dir_sync(__func__, fd.get());
  return rc;
}

int NodeUpdate_AuxPing(const Hdr* hdr, const AuxPingData* aux) {
  PELLD_ASSERT(hdr->type == AUX_PING);
  log_info("Update Node %u", hdr->uid);
  ChangeWatch watch;
  PathBuf path;
  if (node_path(path, hdr->uid) < 0) return -1;
  OwnedFd fd = dir_open_if_exists(__func__, path);
  if (!fd.valid()) return -1;
  int rc = 0;
  if (attr_write(__func__, fd.get(), path, "allocatedspace", "%u", aux->allocatedspace) < 0 ||
      attr_write(__func__, fd.get(), path, "curvdisks", "%u", aux->curvdisks) < 0 ||
      attr_write(__func__, fd.get(), path, "curvdisksforctrl", "%u", aux->curvdisksforctrl) < 0 ||
      attr_write(__func__, fd.get(), path, "maxvdisksforctrl", "%u", aux->maxvdisksforctrl) < 0 ||
      attr_write(__func__, fd.get(), path, "memtotal", "%u", aux->memtotal) < 0 ||
      attr_write(__func__, fd.get(), path, "memavail", "%u", aux->memavail) < 0)
    rc = -1;
  dir_sync_if_changed(__func__, fd.get(), watch);
  return rc;
}

int NodeUpdate_HEARTBEAT(const Hdr* hdr) {
  PELLD_ASSERT(hdr->type == HEARTBEAT);
  unsigned long now = static_cast<unsigned long>(time(nullptr));
  log_info("Update Node %u set lastping=%lu", hdr->uid, now);
  PathBuf path;
  if (node_path(path, hdr->uid) < 0) return -1;
  // A heartbeat never creates a node.
  OwnedFd fd = dir_open_if_exists(__func__, path);
  if (!fd.valid()) return -1;
  int rc = attr_write_always(__func__, fd.get(), path, "lastping", "%lu", now) < 0 ? -1 : 0;
  dir_sync(__func__, fd.get());
  return rc;
}

int NodeUpdate_RefDatastore(const Hdr* hdr, const DatastoreEntry* dse) {
  PELLD_ASSERT(hdr->type == DS_PING);
  ChangeWatch watch;
  char dsuuid[16];
  dse_uuid_text(dse, dsuuid);
  log_info("Update Node %u set datastoremember=%.*s", hdr->uid, static_cast<int>(kUuidLen), dsuuid);
  // Later operations form paths from the recorded uuid: never record one
  // that could not be used.
  if (!uuid_usable(__func__, dsuuid)) return -1;
  PathBuf path;
  if (node_path(path, hdr->uid) < 0) return -1;
  OwnedFd fd = dir_open(path);
  if (!fd.valid()) return -1;
  int rc = attr_write(__func__, fd.get(), path, "datastoremember", "%.*s",
                      static_cast<int>(kUuidLen), dsuuid) < 0
               ? -1
               : 0;
  dir_sync_if_changed(__func__, fd.get(), watch);
  return rc;
}

int NodeUpdate_UnrefDatastore(const Hdr* hdr) {
  PELLD_ASSERT(hdr->type == DS_PING);
  log_info("Update Node %u remove datastoremember", hdr->uid);
  PathBuf path;
  if (format_fitting(path, sizeof(path), "%s/Node/%u/datastoremember", cfg_work_directory.c_str(),
                     hdr->uid) < 0)
    return -1;
  log_debug("%s [UNLINK]", path);
  // A file that is already gone counts as removed, so a repeated call returns 0. NodeLoad_DSMember
  // takes the missing file to mean that the node has no datastore.
  if (unlink(path) == 0 || errno == ENOENT) return 0;
  log_error("unlink(%s): %s", path, strerror(errno));
  return -1;
}
