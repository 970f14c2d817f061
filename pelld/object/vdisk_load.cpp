/*
 * Rebuilds a vdisk entry from the attribute files that creation and updates leave in its store
 * directory. VDiskLoad opens that directory once and passes the descriptor down: first the
 * attributes of the vdisk itself are read, then, if a node is given, that node's member record,
 * the member list and the node's frontends. A failure ends the load with -1 and can leave the
 * VDisk partly filled, so its contents count only after a 0. vdisk_load_if_present puts a check in
 * front that tells an absent vdisk from one that fails to load.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "invariant.hpp"
#include "io.hpp"
#include "object.hpp"
#include "owned_fd.hpp"
#include "syslog.hpp"
#include "vdisk_internal.hpp"

namespace {

// Room for a snapshot time text read back from the store.
constexpr size_t kSnaptimeWidth = 31;

int load_transaction_id(const char* op, int fd, const char* path, VDiskEntry* vde) {
  int exists = entry_exists(fd, "transaction_id");
  if (exists < 0) {
    log_error_as(op, "lstat(%s/transaction_id): %s", path, strerror(errno));
    return -1;
  }
  // The field keeps the 0 that VDiskLoad cleared it to.
  if (exists == 0) return 0;  // no transaction
  uint32_t id = 0;
  if (attr_load_uint(op, fd, path, "transaction_id", 32, &id) < 0) return -1;
  vde->transaction_id = id;
  return 0;
}

int load_text_field(const char* op, int fd, const char* path, const char* key, char* field,
                    size_t width) {
  // Results that are not negative are folded into 0, so that load_vdisk_attributes can return this
  // as its own status.
  return attr_load_text(op, fd, path, key, field, width) < 0 ? -1 : 0;
}

int load_snaptime(const char* op, int fd, const char* path, SnapTime* snap) {
  // Zeroed, and one byte longer than the width given to StringLoad, so that sscanf finds an end to
  // the text.
  char text[kSnaptimeWidth + 1] = {};
  int rc = StringLoad(fd, "snaptime", text, kSnaptimeWidth);
  if (rc < 0) {
    log_load_failure(op, path, "snaptime", rc);
    return -1;
  }
  int y, m, d, H, M, S;
  // "24-03-09_14.05.30" gives y=24, m=3, d=9, H=14, M=5, S=30; %d reads the padded "09" as
  // decimal. An empty file passes the check above and is refused here, as nothing converts.
  if (sscanf(text, "%d-%d-%d_%d.%d.%d", &y, &m, &d, &H, &M, &S) != 6) {
    log_error_as(op, "Malformed %s/snaptime: %s", path, text);
    return -1;
  }
  snap->y = static_cast<uint8_t>(y);
  snap->m = static_cast<uint8_t>(m);
  snap->d = static_cast<uint16_t>(d);
  snap->H = static_cast<uint8_t>(H);
  snap->M = static_cast<uint8_t>(M);
  snap->S = static_cast<uint8_t>(S);
  log_debug_as(op, "%s/snaptime=%02d-%02d-%02d_%02d.%02d.%02d", path, snap->y, snap->m,
               static_cast<int>(snap->d), snap->H, snap->M, snap->S);
  return 0;
}

// A snapshot without its parent's uuid cannot be described.
int load_parent(const char* op, int fd, const char* path, VDisk* vdisk) {
  char* parent = vdisk->vde.description.snap.parent;
  int rc = StringLoad(fd, "parent", parent, kUuidLen);
  // Unlike the snapshot time above, an empty text already counts as a failure here.
  if (rc <= 0) {
    log_load_failure(op, path, "parent", rc);
    return -1;
  }
  log_debug_as(op, "%s/parent=%.*s", path, static_cast<int>(kUuidLen), parent);
  // Copies no terminator, so parentuuid has to come in zero-filled; VDiskLoad asserts that its
  // first byte is zero.
  memcpy(vdisk->parentuuid, parent, strnlen(parent, kUuidLen));
  return 0;
}

// The attributes every vdisk has, written once at its creation. Numbers go
// through locals: the entry's fields are packed.
int load_vdisk_attributes(const char* op, int fd, const char* path, VDisk* vdisk) {
  VDiskEntry& vde = vdisk->vde;
  // Not initialised: they are read only after the whole chain below has succeeded.
  uint32_t sector_size, replicas, st_mems, st_size, snapshot;
  unsigned long long sectors;
  if (load_transaction_id(op, fd, path, &vde) < 0 ||
      load_text_field(op, fd, path, "uuid", vde.uuid, sizeof(vde.uuid)) < 0 ||
      load_text_field(op, fd, path, "name", vde.name.name, sizeof(vde.name.name)) < 0 ||
      attr_load_uint(op, fd, path, "sector_size", 32, &sector_size) < 0 ||
      attr_load_ull(op, fd, path, "sectors", &sectors) < 0 ||
      attr_load_uint(op, fd, path, "replicas", 16, &replicas) < 0 ||
      attr_load_uint(op, fd, path, "st_mems", 8, &st_mems) < 0 ||
      attr_load_uint(op, fd, path, "st_size", 16, &st_size) < 0 ||
      attr_load_uint(op, fd, path, "snapshot", 16, &snapshot) < 0)
    return -1;
  // The casts match the widths given to attr_load_uint above, such as 16 for replicas and 8 for
  // st_mems; a field that changes its type needs both changed.
  vde.sector_size = sector_size;
  vde.sectors = sectors;
  vde.replicas = static_cast<uint16_t>(replicas);
  vde.st_mems = static_cast<uint8_t>(st_mems);
  vde.st_size = static_cast<uint16_t>(st_size);
  vde.snapshot = static_cast<uint16_t>(snapshot);
  // Creation writes either a snapshot time and a parent or a description, so the snapshot number
  // decides which files must be there.
  if (vde.snapshot != 0)
    return load_snaptime(op, fd, path, &vde.description.snap) < 0 ||
                   load_parent(op, fd, path, vdisk) < 0
               ? -1
               : 0;
  return load_text_field(op, fd, path, "description", vde.description.descr,
                         sizeof(vde.description.descr));
}

// The counterpart of sends_old_count in the creation code: 1.8 and 2.0 are new, 1.7 is old. Both
// limits have to move together, or a count would be written in one form and read in the other.
bool sends_new_count(const Hdr& hdr) {
  return hdr.major >= 2 || (hdr.major == 1 && hdr.minor >= 8);
}

// The node's own member record; the count goes out in the form the node's
// version sends.
int load_member_attributes(const char* op, int mbfd, const char* mbpath, const Node* node,
                           VDiskEntry* vde) {
  unsigned long long numkeys, seqno;
  uint32_t status, port, st_mem, count;
  if (attr_load_ull(op, mbfd, mbpath, "numkeys", &numkeys) < 0 ||
      attr_load_ull(op, mbfd, mbpath, "seqno", &seqno) < 0 ||
      attr_load_uint(op, mbfd, mbpath, "status", 8, &status) < 0 ||
      attr_load_uint(op, mbfd, mbpath, "port", 16, &port) < 0 ||
      attr_load_uint(op, mbfd, mbpath, "st_mem", 8, &st_mem) < 0 ||
      attr_load_uint(op, mbfd, mbpath, "membership_gen_count", 32, &count) < 0)
    return -1;
  vde->numkeys = numkeys;
  vde->seqno = seqno;
  vde->status = static_cast<uint8_t>(status);
  vde->port = static_cast<uint16_t>(port);
  vde->st_mem = static_cast<uint8_t>(st_mem);
  // Room for two digits and the terminator; the remainder by 100 keeps it to that. A count of 1207
  // becomes "07" here, and a node from 1.8 on also gets 1207 itself in network byte order.
  char digits[3];
  snprintf(digits, sizeof(digits), "%02u", count % 100);
  memcpy(vde->name.old_mshipgencnt, digits, sizeof(vde->name.old_mshipgencnt));
  if (sends_new_count(node->hdr)) vde->name.mshipgencnt = htons(static_cast<uint16_t>(count));
  return 0;
}

// What only a member node can describe: its record, the member list and its
// frontends.
int load_member_view(const char* op, const Node* node, int vdiskfd, const char* path,
                     VDisk* vdisk) {
  log_debug_as(op, "%s/memberinfo [OPEN]", path);
  OwnedFd mbtopfd = dir_openat(vdiskfd, "memberinfo");
  if (!mbtopfd.valid()) return -1;
  log_debug_as(op, "%s/memberinfo/%s [OPEN]", path, node->nodeuuid);
  // A node without a member record fails the whole load here; there is no falling back to the view
  // without a node.
  OwnedFd mbfd = dir_openat(mbtopfd.get(), node->nodeuuid);
  if (!mbfd.valid()) return -1;
  PathBuf mbpath;
  if (member_path(mbpath, path, node->nodeuuid) < 0) return -1;

  if (load_member_attributes(op, mbfd.get(), mbpath, node, &vdisk->vde) < 0) return -1;
  if (MembershipLoad(&vdisk->members, &vdisk->members_count, path, vdiskfd) < 0) return -1;
  // Taken from the list just loaded, not from an attribute of its own, so it must come after
  // MembershipLoad; the frontend count below works the same way.
  vdisk->vde.members = static_cast<uint16_t>(vdisk->members_count);
  if (FrontendsLoad(&vdisk->frontends, &vdisk->frontends_count, path, node->nodeuuid, mbfd.get()) <
      0)
    return -1;
  vdisk->vde.frontends = static_cast<uint16_t>(vdisk->frontends_count);
  return 0;
}

// One frontend line: only the canonical dotted quad is accepted.
int parse_frontend(const std::string& line, Frontend* fe) {
  struct in_addr addr;
  int rc = inet_pton(AF_INET, line.c_str(), &addr);
  if (rc != 1) {
    log_error_as("FrontendsLoad", "inet_pton(%s): %d", line.c_str(), rc);
    return -1;
  }
  fe->fee.node = ntohl(addr.s_addr);
  if (inet_ntop(AF_INET, &addr, fe->ipaddr, sizeof(fe->ipaddr)) == nullptr) {
    log_error_as("FrontendsLoad", "inet_ntop(): %s", strerror(errno));
    return -1;
  }
  // The address is turned back into text and compared with the whole line. This also catches a
  // zero byte inside the line, where c_str() would have ended early and hidden the rest from
  // inet_pton.
  if (line != fe->ipaddr) {
    log_error_as("FrontendsLoad", "IP Conversion failure: %s vs %s", line.c_str(), fe->ipaddr);
    return -1;
  }
  return 0;
}

}  // namespace

// Caller holds the vdisk lock.
int VDiskLoad(const Node* node, VDisk* vdisk) {
  // The caller passes a fresh VDisk with only vdiskuuid set; a member list or parent left from an
  // earlier load trips these asserts.
  PELLD_ASSERT(vdisk->vdiskuuid[0] != '\0' && vdisk->parentuuid[0] == '\0');
  PELLD_ASSERT(vdisk->members.empty() && vdisk->frontends.empty());
  PELLD_ASSERT(vdisk->members_count == 0 && vdisk->frontends_count == 0);
  log_info("Load VDisk %s by Node %s", vdisk->vdiskuuid, node != nullptr ? node->nodeuuid : "NONE");
  // Checked before anything is opened, since the text becomes a directory name below memberinfo.
  if (node != nullptr && !uuid_usable(__func__, node->nodeuuid)) return -1;
  // Fields that no file fills, such as a missing transaction_id or the member fields when there is
  // no node, therefore read as 0.
  memset(&vdisk->vde, 0, sizeof(vdisk->vde));

  PathBuf path;
  if (vdisk_path(__func__, path, vdisk->vdiskuuid) < 0) return -1;
  log_debug("%s [OPEN]", path);
  OwnedFd fd = dir_open(path);
  if (!fd.valid()) return -1;
  if (load_vdisk_attributes(__func__, fd.get(), path, vdisk) < 0) return -1;
  if (node == nullptr) return 0;
  return load_member_view(__func__, node, fd.get(), path, vdisk);
}

// Caller holds the vdisk lock.
int vdisk_load_if_present(VDisk* vdisk) {
  // Returns 0 when loaded, 1 when absent and -1 on failure. On 1 the VDisk is untouched, its entry
  // not even cleared, so a caller must not take 1 for success.
  PathBuf path;
  if (vdisk_path("VDiskLoad", path, vdisk->vdiskuuid) < 0) return -1;
  struct stat st;
  if (lstat(path, &st) < 0 && errno == ENOENT) {
    log_debug_as("VDiskLoad", "%s not in the store", path);
    return 1;
  }
  // Any other entry, or one that cannot be examined: VDiskLoad says why.
  return VDiskLoad(nullptr, vdisk) < 0 ? -1 : 0;
}

int FrontendsLoad(FrontendList* frontends, int32_t* frontends_count, const char* vdiskpath,
                  const char* nodeuuid, int mbfd) {
  PELLD_ASSERT(frontends->empty());
  OwnedFd fd(fd_openat(mbfd, "frontend", O_RDONLY | O_NOFOLLOW, 0));
  if (!fd.valid()) return -1;
  std::string text;
  ssize_t size = FileLoad(fd.get(), text);
  // An empty file means no frontends and is a success; *frontends_count is then not written and
  // keeps the caller's value, 0 from VDiskLoad.
  if (size <= 0) return size < 0 ? -1 : 0;
  // The loop below relies on this: with a newline at the very end, find() has a hit in each round
  // and `end` is a real position. A last line cut short is refused as well.
  if (text.back() != '\n') {
    log_error("Malformed file %s/memberinfo/%s/frontend", vdiskpath, nodeuuid);
    return -1;
  }
  int32_t count = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    start = end + 1;
    Frontend& fe = frontends->emplace_back();
    count++;
    if (parse_frontend(line, &fe) < 0) {
      // One bad line voids the file: the entries before it are dropped too, and the count is left
      // unwritten.
      frontends->clear();
      return -1;
    }
    log_debug("%s/memberinfo/%s/frontend=%s [%d]", vdiskpath, nodeuuid, fe.ipaddr, count);
  }
  *frontends_count = count;
  return 0;
}
