#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "config.hpp"
#include "misc.hpp"
#include "object.hpp"
#include "owned_fd.hpp"
#include "syslog.hpp"
#include "vdisk_internal.hpp"

namespace {

// Senders below 1.8 carry only the count's last two decimal digits, as ASCII.
bool sends_old_count(const Hdr* hdr) {
  return hdr->major == 0 || (hdr->major == 1 && hdr->minor <= 7);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Anything but two digits would turn into a huge count that makes every
// later genuine count stale, so such an entry is refused before anything of
// it is written; genuine old senders always send two digits.
int convert_old_count(const Hdr* hdr, VDisk* vdisk) {
  const char* old = vdisk->vde.name.old_mshipgencnt;
  if (!is_digit(old[0]) || !is_digit(old[1])) {
    log_error_as("VDiskCreate", "Malformed generation count %02x%02x for vdisk %s from node %u",
                 static_cast<unsigned char>(old[0]), static_cast<unsigned char>(old[1]),
                 uuid_printable(vdisk->vdiskuuid).c_str(), hdr->uid);
    return -1;
  }
  const auto count = static_cast<uint16_t>(10 * (old[0] - '0') + (old[1] - '0'));
  vdisk->vde.name.mshipgencnt = htons(count);
  return 0;
}

// The vdisk-level attributes written once, at creation; stops at the first
// failure.
int write_vdisk_attributes(const char* op, const VDisk* vdisk, int fd, const char* path) {
  const VDiskEntry& vde = vdisk->vde;
  if (attr_write(op, fd, path, "uuid", "%.*s", static_cast<int>(sizeof(vde.uuid)), vde.uuid) < 0 ||
      attr_write(op, fd, path, "name", "%.*s", static_cast<int>(sizeof(vde.name.name)),
                 vde.name.name) < 0 ||
      attr_write(op, fd, path, "sector_size", "%u", static_cast<unsigned>(vde.sector_size)) < 0 ||
      attr_write(op, fd, path, "sectors", "%llu", static_cast<unsigned long long>(vde.sectors)) <
          0 ||
      attr_write(op, fd, path, "replicas", "%u", static_cast<unsigned>(vde.replicas)) < 0 ||
      attr_write(op, fd, path, "st_mems", "%u", static_cast<unsigned>(vde.st_mems)) < 0 ||
      attr_write(op, fd, path, "st_size", "%u", static_cast<unsigned>(vde.st_size)) < 0 ||
      attr_write(op, fd, path, "snapshot", "%u", static_cast<unsigned>(vde.snapshot)) < 0)
    return -1;
  if (vde.snapshot != 0) {
    const SnapTime& snap = vde.description.snap;
    return attr_write(op, fd, path, "parent", "%.*s", static_cast<int>(sizeof(snap.parent)),
                      snap.parent) < 0 ||
                   attr_write(op, fd, path, "snaptime", "%02d-%02d-%02d_%02d.%02d.%02d",
                              static_cast<int>(snap.y), static_cast<int>(snap.m),
                              static_cast<int>(snap.d), static_cast<int>(snap.H),
                              static_cast<int>(snap.M), static_cast<int>(snap.S)) < 0
               ? -1
               : 0;
  }
  if (store_mkdirat(op, fd, path, "snapshots") < 0) return -1;
  return attr_write(op, fd, path, "description", "%.*s",
                    static_cast<int>(sizeof(vde.description.descr)), vde.description.descr) < 0
             ? -1
             : 0;
}

// Creates the sender's member directory and writes its record.
int create_member_record(const char* op, const VDisk* vdisk, const char* vdiskpath, int vdiskfd,
                         int mbtopfd, const char* nodeuuid) {
  PathBuf mbtoppath;
  if (memberinfo_path(mbtoppath, vdiskpath) < 0) return -1;
  if (store_mkdirat(op, mbtopfd, mbtoppath, nodeuuid) < 0) return -1;
  OwnedFd mbfd = dir_openat(mbtopfd, nodeuuid);
  if (!mbfd.valid()) return -1;
  return MemberinfoCreate(vdisk, vdiskpath, vdiskfd, nodeuuid, mbfd.get());
}

// First sight of a vdisk. Once `highest_gen_count` is written (*counted)
// nothing written is undone when a later step fails: the next applied update
// repairs the rest.
int create_vdisk(const char* op, const Hdr* hdr, const VDisk* vdisk, const char* vdiskpath,
                 const char* nodeuuid, int vdiskfd, int mbtopfd, bool* counted) {
  log_info_as(op, "Create VDisk %s by Node %s", vdisk->vdiskuuid, nodeuuid);
  if (write_vdisk_attributes(op, vdisk, vdiskfd, vdiskpath) < 0) return -1;
  if (attr_write(op, vdiskfd, vdiskpath, "highest_gen_count", "%u",
                 static_cast<unsigned>(ntohs(vdisk->vde.name.mshipgencnt))) < 0)
    return -1;
  *counted = true;
  if (MembershipStore(vdisk, vdiskpath, vdiskfd) < 0) return -1;
  // A sender outside the member list gets its record with its next entry.
  if (MemberLookup(vdisk->members, hdr->uid) == nullptr) return 0;
  return create_member_record(op, vdisk, vdiskpath, vdiskfd, mbtopfd, nodeuuid);
}

// The count's file is rewritten in place: a write cut short (the daemon
// killed between truncating and writing) leaves it empty. Taken as 0, the
// entry's count is written again and its fence check runs.
bool count_cut_short(int vdiskfd) {
  struct stat st;
  return fstatat(vdiskfd, "highest_gen_count", &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode) && st.st_size == 0;
}

// A local node that the stored list holds, that still has its member record
// and that the entry omits stays listed (after the entry's members) and is
// noted in kept_local. One whose record this host's components removed is
// leaving, and goes from the list as any member does. An empty list leaves
// the stored one as it is, local nodes and all.
void keep_local_members(const MemberList& old_members, int mbtopfd, VDisk* vdisk) {
  for (const Member& old : old_members)
    if (member_is_local(old.mbe.node) && MemberLookup(vdisk->members, old.mbe.node) == nullptr &&
        entry_exists(mbtopfd, old.uuid) > 0)
      vdisk->kept_local.push_back(old.mbe.node);
  if (vdisk->members.empty()) return;
  for (uint32_t node : vdisk->kept_local) {
    MemberEntry mbe = {};
    mbe.node = node;
    MemberInit(&vdisk->members.emplace_back(), &mbe);
  }
}

enum class Sight { kFailed, kInTransaction, kNew, kKnown };

// A creation cut short before its count was written (the daemon killed, the
// host down) left a directory that every update would fail on, for good: it
// is created again over what is there, from this entry. Nothing is removed.
Sight complete_cut_creation(const char* op, const VDisk* vdisk, const char* path, int fd) {
  if (entry_exists(fd, "highest_gen_count") != 0) return Sight::kKnown;
  if (vdisk->vde.transaction_id != 0) return Sight::kInTransaction;
  log_notice_as(op, "Completing incomplete VDisk %s", path);
  return store_mkdirat(op, fd, path, "memberinfo") < 0 ? Sight::kFailed : Sight::kNew;
}

// Opens the vdisk directory into `fd`, first creating it with its memberinfo
// directory when it is new, unless the entry is inside a transaction. On
// kFailed `fd` may hold the new directory, which the caller still syncs;
// *made tells that this call created the directory.
Sight open_vdisk_dir(const char* op, const VDisk* vdisk, const char* path, OwnedFd& fd,
                     bool* made) {
  struct stat st;
  if (lstat(path, &st) == 0) {
    // Whatever kind of entry it is, the open decides.
    fd = dir_open(path);
    return fd.valid() ? complete_cut_creation(op, vdisk, path, fd.get()) : Sight::kFailed;
  }
  if (errno != ENOENT) {
    log_error_as(op, "lstat(%s): %s", path, strerror(errno));
    return Sight::kFailed;
  }
  if (vdisk->vde.transaction_id != 0) return Sight::kInTransaction;
  if (vdisk_mkdir(op, path) < 0) return Sight::kFailed;
  *made = true;
  fd = dir_open(path);
  if (!fd.valid()) return Sight::kFailed;
  if (store_mkdirat(op, fd.get(), path, "memberinfo") < 0) return Sight::kFailed;
  return Sight::kNew;
}

}  // namespace

// Caller holds the vdisk lock.
int VDiskCreate(const Hdr* hdr, VDisk* vdisk) {
  ChangeWatch watch;
  if (sends_old_count(hdr) && convert_old_count(hdr, vdisk) < 0) return -1;
  PathBuf top, path;
  if (vdisk_top_path(top) < 0 || vdisk_path(__func__, path, vdisk->vdiskuuid) < 0) return -1;
  if (store_mkdir(__func__, top) < 0) return -1;
  log_debug("%s/VDisk/%s [STAT]", cfg_work_directory.c_str(), vdisk->vdiskuuid);

  OwnedFd vdiskfd;
  bool made = false, counted = false;
  Sight sight = open_vdisk_dir(__func__, vdisk, path, vdiskfd, &made);
  if (sight == Sight::kInTransaction) return 0;
  int rc = -1;
  if (sight != Sight::kFailed) {
    OwnedFd mbtopfd = dir_openat(vdiskfd.get(), "memberinfo");
    if (mbtopfd.valid()) {
      char nodeuuid[16];
      node_id_text(hdr->uid, nodeuuid);
      rc = sight == Sight::kKnown
               ? VDiskUpdate(hdr, vdisk, path, nodeuuid, vdiskfd.get(), mbtopfd.get())
               : create_vdisk(__func__, hdr, vdisk, path, nodeuuid, vdiskfd.get(), mbtopfd.get(),
                              &counted);
    }
  }
  if (vdiskfd.valid()) dir_sync_if_changed(__func__, vdiskfd.get(), watch);
  // A new vdisk left without its count (a full disk, say) would fail every
  // later update: remove it, so that the next entry creates it anew.
  if (rc < 0 && made && !counted) {
    vdiskfd.reset();
    log_notice("Removed incomplete VDisk %s", path);
    (void)rm_fr(path);
  }
  return rc;
}

// Caller holds the vdisk lock; called by VDiskCreate for a known vdisk.
int VDiskUpdate(const Hdr* /*hdr*/, VDisk* vdisk, const char* vdiskpath, const char* nodeuuid,
                int vdiskfd, int mbtopfd) {
  log_info("Update VDisk %s by Node %s", vdisk->vdiskuuid, nodeuuid);
  if (!uuid_usable(__func__, nodeuuid)) return -1;
  PathBuf mbpath;
  if (member_path(mbpath, vdiskpath, nodeuuid) < 0) return -1;

  // The sender's seqno is refreshed whatever else the entry does.
  OwnedFd mbfd;
  int has_record = entry_exists(mbtopfd, nodeuuid);
  if (has_record < 0) return -1;
  if (has_record > 0) {
    mbfd = dir_openat(mbtopfd, nodeuuid);
    if (!mbfd.valid()) return -1;
    if (attr_write(__func__, mbfd.get(), mbpath, "seqno", "%llu",
                   static_cast<unsigned long long>(vdisk->vde.seqno)) < 0)
      return -1;
  }
  if (vdisk->vde.transaction_id != 0) return 0;

  uint32_t highest = 0;
  if (count_cut_short(vdiskfd))
    log_notice("Empty %s/highest_gen_count taken as 0", vdiskpath);
  else if (attr_load_uint(__func__, vdiskfd, vdiskpath, "highest_gen_count", 32, &highest) < 0)
    return -1;
  const uint32_t count = ntohs(vdisk->vde.name.mshipgencnt);
  if (count < highest) return 0;  // stale

  if (!mbfd.valid()) {
    // Unlike creation, any sender gets a record, listed or not.
    PathBuf mbtoppath;
    if (memberinfo_path(mbtoppath, vdiskpath) < 0) return -1;
    if (store_mkdirat(__func__, mbtopfd, mbtoppath, nodeuuid) < 0) return -1;
    mbfd = dir_openat(mbtopfd, nodeuuid);
    if (!mbfd.valid()) return -1;
  }
  if (MemberinfoCreate(vdisk, vdiskpath, vdiskfd, nodeuuid, mbfd.get()) < 0) return -1;
  mbfd.reset();
  if (attr_write(__func__, vdiskfd, vdiskpath, "sectors", "%llu",
                 static_cast<unsigned long long>(vdisk->vde.sectors)) < 0)
    return -1;

  // A missing or malformed stored list leaves no old members to drop.
  MemberList old_members;
  (void)MembershipLoad(&old_members, nullptr, vdiskpath, vdiskfd);
  keep_local_members(old_members, mbtopfd, vdisk);
  if (MembershipStore(vdisk, vdiskpath, vdiskfd) < 0) return -1;
  for (const Member& old : old_members)
    if (MemberLookup(vdisk->members, old.mbe.node) == nullptr && !member_is_local(old.mbe.node))
      (void)MemberinfoDelete(vdisk, old.uuid);

  if (highest >= count) return 0;
  if (attr_write(__func__, vdiskfd, vdiskpath, "highest_gen_count", "%u", count) < 0) return -1;
  // Raised first: a fence check that fails is not re-run for the same count.
  return Quorumgate(vdisk, nodeuuid);
}
