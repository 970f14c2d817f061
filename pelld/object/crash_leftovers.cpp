// What a daemon killed in the middle of a store change leaves behind, cleared
// by the next one at its start: the lock files that still name it, a vdisk it
// was creating or removing that no node lists (with the links still pointing
// at it), and the datastore's back link of a vdisk whose own link to the
// datastore it had just made. The next round heals everything else it left
// half-written; these it never looks at again.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config.hpp"
#include "misc.hpp"
#include "object.hpp"
#include "owned_fd.hpp"
#include "store_internal.hpp"
#include "store_lock.hpp"
#include "syslog.hpp"

namespace {

constexpr const char* kLockDir = "/tmp";

// The lock files under /tmp that hold `pid`, of a trusted owner only: anyone
// may write the old pid into a file of a lock's name.
std::vector<std::string> locks_held_by(pid_t pid) {
  std::vector<std::string> paths;
  OwnedDir dir(opendir(kLockDir));
  if (!dir) return paths;
  while (const struct dirent* e = readdir(dir.get())) {
    std::string path = std::string(kLockDir) + "/" + e->d_name;
    if (lock_kind(path.c_str()) != LockKind::kOther && lock_file_holder(path.c_str()) == pid)
      paths.push_back(std::move(path));
  }
  return paths;
}

// Whether node `nodeuuid` lists the vdisk (Node/<id>/vdisks/<uuid>).
bool node_links_to(const char* nodeuuid, const char* vdiskuuid) {
  PathBuf link;
  if (!uuid_is_safe(nodeuuid) ||
      format_fitting(link, sizeof(link), "%s/Node/%s/vdisks/%s", cfg_work_directory.c_str(),
                     nodeuuid, vdiskuuid) < 0)
    return false;
  struct stat st;
  return lstat(link, &st) == 0;
}

// Whether any node of the store lists the vdisk.
bool listed_by_a_node(const char* vdiskuuid) {
  PathBuf nodes;
  if (format_fitting(nodes, sizeof(nodes), "%s/Node", cfg_work_directory.c_str()) < 0) return true;
  OwnedDir dir(opendir(nodes));
  if (!dir) return errno != ENOENT;
  bool listed = false;
  while (const struct dirent* e = readdir(dir.get()))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 &&
        node_links_to(e->d_name, vdiskuuid))
      listed = true;
  return listed;
}

// A vdisk that no node lists, and without a transaction id: a creation cut
// short anywhere before its first member record was complete (the node's
// link to the vdisk comes last), or a removal cut short after the last
// node's link went. Nothing in the next rounds would remove it, as a vdisk
// goes when the nodes that list it drop it; one announced again is created
// afresh, one announced with no members too. A removal killed while a node
// still listed the vdisk is completed by the next round.
bool orphaned(int fd, const char* vdiskuuid) {
  return entry_exists(fd, "transaction_id") == 0 && !listed_by_a_node(vdiskuuid);
}

// Under the vdisk's lock, which the killed daemon held. False when the vdisk
// stays for the caller to look at further. An orphaned vdisk goes as a vdisk
// goes, the links to it included: a removal cut short after the node's link
// may have left the datastore's and the parent's.
bool remove_if_orphaned(const char* vdiskuuid) {
  const char* op = "clear_crash_leftovers";
  PathBuf path;
  // The name comes from /tmp, where anyone may create files.
  if (!uuid_usable(op, vdiskuuid) || vdisk_path(op, path, vdiskuuid) < 0) return true;
  OwnedFd fd(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), OwnedFd::Close::kQuiet);
  if (!fd.valid()) return true;
  VDisk vdisk;
  snprintf(vdisk.vdiskuuid, sizeof(vdisk.vdiskuuid), "%s", vdiskuuid);
  const bool cut = orphaned(fd.get(), vdiskuuid);
  if (cut && entry_exists(fd.get(), "parent") != 0 &&
      StringLoad(fd.get(), "parent", vdisk.parentuuid, sizeof(vdisk.parentuuid) - 1) > 0 &&
      uuid_is_safe(vdisk.parentuuid))
    vdisk.vde.snapshot = 1;
  fd.close();
  if (!cut) return false;
  log_notice_as(op, "Removing incomplete VDisk %s", path);
  (void)remove_vdisk(op, &vdisk);
  return true;
}

// A vdisk's link to its datastore is made first, under the vdisk's lock
// only, and the datastore's link back under the datastore's lock next; once
// the vdisk's link is there, no update makes the other again.
void relink_datastore(const char* vdiskuuid) {
  const char* op = "clear_crash_leftovers";
  char dsuuid[kLinkTargetSize];
  if (read_datastore_link(op, vdiskuuid, dsuuid) != 1 || !uuid_is_safe(dsuuid)) return;
  PathBuf dspath;
  struct stat st;
  if (datastore_path(op, dspath, dsuuid) < 0 || lstat(dspath, &st) != 0 || !S_ISDIR(st.st_mode))
    return;  // the datastore has gone since: nothing to link back
  if (StoreLock lock = StoreLock::datastore(dsuuid); lock.held())
    (void)DatastoreUpdate_RefVDisk(dsuuid, vdiskuuid);
}

}  // namespace

void clear_crash_leftovers(pid_t previous) {
  if (previous <= 0 || previous == getpid()) return;
  for (const std::string& path : locks_held_by(previous)) {
    // Taking the lock removes the file of the dead holder; a holder that
    // lives (the pid taken again since) keeps it.
    StoreLock lock = StoreLock::path(path.c_str(), 0);
    if (!lock.held()) continue;
    if (lock_kind(path.c_str()) == LockKind::kVDisk) {
      const char* vdiskuuid = strchr(path.c_str() + strlen(kLockDir) + 1, '-') + 1;
      if (!remove_if_orphaned(vdiskuuid)) relink_datastore(vdiskuuid);
    }
  }
}
