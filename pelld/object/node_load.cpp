#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "invariant.hpp"
#include "object.hpp"
#include "owned_fd.hpp"
#include "store_internal.hpp"
#include "syslog.hpp"

namespace {

// The version file: "v<major>.<minor>".
int load_version(const char* op, int fd, const char* path, Hdr* hdr) {
  // One debug line for the whole step, after the parse.
  char text[8] = {};
  // The last byte of the zeroed buffer is held back, so sscanf gets a terminated text.
  int rc = StringLoad(fd, "version", text, sizeof(text) - 1);
  if (rc < 0) {
    log_load_failure(op, path, "version", rc);
    return -1;
  }
  int major, minor;
  // Both numbers must convert: "v3.1" gives 3 and 1, while "v3" converts only one and is refused.
  if (sscanf(text, "v%d.%d", &major, &minor) != 2) {
    log_error_as(op, "Malformed %s/version: %s", path, text);
    return -1;
  }
  hdr->major = static_cast<uint8_t>(major);
  hdr->minor = static_cast<uint8_t>(minor);
  log_debug_as(op, "%s/version=v%d.%d", path, major, minor);
  return 0;
}

// size and backupchannel: with node status 1 the size is the backup
// channel's address.
int load_size(const char* op, int fd, const char* path, Hdr* hdr) {
  uint32_t size;
  char backupchannel[16] = {};
  // Both files are required whatever the node status, although only one of them supplies the size.
  if (attr_load_uint(op, fd, path, "size", 32, &size) < 0 ||
      attr_load_text(op, fd, path, "backupchannel", backupchannel, sizeof(backupchannel) - 1) < 0)
    return -1;
  // Relies on nodestatus being set already, which is why load_node_attributes loads it before
  // calling here.
  if (hdr->nodestatus != 1) {
    hdr->size = size;
    return 0;
  }
  struct in_addr addr;
  int rc = inet_pton(AF_INET, backupchannel, &addr);
  // inet_pton returns 1 only for a well-formed address and 0 for a malformed text.
  if (rc != 1) {
    log_error_as(op, "inet_pton(%s): %d", backupchannel, rc);
    return -1;
  }
  hdr->size = ntohl(addr.s_addr);
  return 0;
}

int load_node_attributes(const char* op, int fd, const char* path, Node* np) {
  Hdr* hdr = &np->hdr;
  uint32_t v;
  if (load_version(op, fd, path, hdr) < 0) return -1;
  // Only the low 8 bits are kept, so a stored 300 loads as 44.
  if (attr_load_uint(op, fd, path, "nodestatus", 8, &v) < 0) return -1;
  hdr->nodestatus = static_cast<uint8_t>(v);
  // The id comes from the caller's nodeid, which also named the directory; the uuid file is not
  // read.
  hdr->uid = np->nodeid;
  // The full field width may be filled, leaving no zero byte, so readers must bound these fields
  // by their size.
  if (attr_load_text(op, fd, path, "vendor", hdr->vendor, sizeof(hdr->vendor)) < 0 ||
      attr_load_text(op, fd, path, "model", hdr->model, sizeof(hdr->model)) < 0)
    return -1;
  if (attr_load_uint(op, fd, path, "freespace", 32, &v) < 0) return -1;
  hdr->revision.freespace = v;
  if (attr_load_uint(op, fd, path, "utilization", 32, &v) < 0) return -1;
  hdr->revision.utilization = v;
  if (attr_load_text(op, fd, path, "revision", hdr->revision.rev, sizeof(hdr->revision.rev)) < 0 ||
      attr_load_text(op, fd, path, "serial", hdr->serial, sizeof(hdr->serial)) < 0 ||
      attr_load_text(op, fd, path, "hbtl", hdr->hbtl, sizeof(hdr->hbtl)) < 0)
    return -1;
  if (load_size(op, fd, path, hdr) < 0) return -1;
  if (attr_load_uint(op, fd, path, "performance", 8, &v) < 0) return -1;
  hdr->performance = static_cast<uint8_t>(v);
  if (attr_load_uint(op, fd, path, "hostid", 16, &v) < 0) return -1;
  hdr->hostid = static_cast<uint16_t>(v);

  // Resource figures; the length field is the sender's to write.
  const char* const aux_keys[] = {"allocatedspace",   "curvdisks", "curvdisksforctrl",
                                  "maxvdisksforctrl", "memtotal",  "memavail"};
  // Collected here first, so np->aux changes only when all six values have loaded.
  uint32_t aux[6];
  for (size_t i = 0; i < 6; i++)
    if (attr_load_uint(op, fd, path, aux_keys[i], 32, &aux[i]) < 0) return -1;
  // The indexes follow the order of aux_keys; reorder both together.
  np->aux.allocatedspace = aux[0];
  np->aux.curvdisks = aux[1];
  np->aux.curvdisksforctrl = aux[2];
  np->aux.maxvdisksforctrl = aux[3];
  np->aux.memtotal = aux[4];
  np->aux.memavail = aux[5];
  return 0;
}

}  // namespace

int NodeLoad(Node* np) {
  log_info("Load Node %u", np->nodeid);
  PathBuf path;
  if (node_path(path, np->nodeid) < 0) return -1;
  OwnedFd fd = dir_open(path);
  if (!fd.valid()) return -1;
  // The message type stays 0 for the sender to set.
  memset(&np->hdr, 0, sizeof(np->hdr));
  return load_node_attributes(__func__, fd.get(), path, np);
}

int NodeLoad_DSMember(const char* nodeuuid, char* dsuuid, size_t ds_len) {
  PELLD_ASSERT(ds_len >= 1 && ds_len <= kPathSize);
  PathBuf path;
  if (node_path_str(__func__, path, nodeuuid) < 0) return -1;
  OwnedFd fd = dir_open(path);
  if (!fd.valid()) return -1;
  // No file: the node belongs to no datastore.
  if (entry_exists(fd.get(), "datastoremember") == 0) return -1;
  memset(dsuuid, 0, ds_len);
  int rc = StringLoad(fd.get(), "datastoremember", dsuuid, ds_len - 1);
  if (rc < 0) {
    log_load_failure(__func__, path, "datastoremember", rc);
    return -1;
  }
  log_debug("%s/datastoremember=%s", path, dsuuid);
  log_info("Load Node %s datastoremember=%s", nodeuuid, dsuuid);
  return 0;
}

// Caller holds the node's lock.
int node_datastore_recorded(uint32_t nodeid, char (&dsuuid)[16]) {
  PathBuf path;
  if (node_path(path, nodeid) < 0) return -1;
  OwnedFd fd = dir_open(path);
  if (!fd.valid()) return -1;
  int exists = entry_exists(fd.get(), "datastoremember");
  if (exists <= 0) return exists;
  memset(dsuuid, 0, sizeof(dsuuid));
  return StringLoad(fd.get(), "datastoremember", dsuuid, sizeof(dsuuid) - 1) < 0 ? -1 : 1;
}
