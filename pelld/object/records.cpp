/*
 * Turns the fixed-width entries for vdisks and members into records with terminated id texts, and
 * finds those records again. The id texts serve as tree keys and as parts of paths, so VDiskInit
 * checks them before it reports success. A vdisk needs its vdiskuuid set before VDiskTreeInsert,
 * which takes the key from it.
 */
#include <cstdio>
#include <cstring>

#include "object.hpp"
#include "store_internal.hpp"
#include "syslog.hpp"

namespace {

// The text of a fixed-width field up to its first zero byte, at most `width`
// characters, into a 16-byte zero-terminated buffer.
void copy_field(char (&dst)[16], const char* field, size_t width) {
  memset(dst, 0, sizeof(dst));
  // strnlen never looks past width, so the field needs no zero byte. Width must stay below 16 to
  // keep the terminator.
  memcpy(dst, field, strnlen(field, width));
}

}  // namespace

int VDiskCompare(const VDisk& a, const VDisk& b) { return strcmp(a.vdiskuuid, b.vdiskuuid); }

bool VDiskUuidLess::operator()(const std::string& a, const std::string& b) const {
  // Comparing the C strings gives the tree the same order as VDiskCompare.
  return strcmp(a.c_str(), b.c_str()) < 0;
}

VDisk* VDiskTreeInsert(VDiskTree& tree, VDisk&& vdisk) {
  auto it = tree.find(vdisk.vdiskuuid);
  // A duplicate returns the record already held and leaves the caller's vdisk unmoved; null means
  // it was inserted.
  if (it != tree.end()) return &it->second;
  std::string key = vdisk.vdiskuuid;
  tree.emplace(std::move(key), std::move(vdisk));
  return nullptr;
}

VDisk* VDiskTreeFind(VDiskTree& tree, const char* vdiskuuid) {
  auto it = tree.find(vdiskuuid);
  return it == tree.end() ? nullptr : &it->second;
}

bool uuid_is_safe(const char* text) {
  // Only the exact names "." and ".." are refused here, so "..a" passes.
  if (text[0] == '\0' || strcmp(text, ".") == 0 || strcmp(text, "..") == 0) return false;
  // Blanks, control bytes and bytes above 0x7e would split log lines and
  // lock file names apart.
  for (const char* p = text; *p != '\0'; p++) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x21 || c > 0x7e || c == '/') return false;
  }
  return true;
}

// With a null entry the record's existing vde is used. The record is already changed when -1 is
// returned.
int VDiskInit(VDisk* vdisk, const VDiskEntry* entry) {
  if (entry != nullptr) vdisk->vde = *entry;
  copy_field(vdisk->vdiskuuid, vdisk->vde.uuid, kUuidLen);
  if (vdisk->vde.snapshot != 0)
    copy_field(vdisk->parentuuid, vdisk->vde.description.snap.parent, kUuidLen);
  for (const char* text : {vdisk->vdiskuuid, vdisk->parentuuid}) {
    // Only a snapshot has a parent to check.
    if (text == vdisk->parentuuid && vdisk->vde.snapshot == 0) break;
    if (text[0] == '\0' || !uuid_usable(__func__, text)) return -1;
  }
  return 0;
}

void MemberInit(Member* member, const MemberEntry* entry) {
  if (entry != nullptr) member->mbe = *entry;
  // Decimal, as in the node's directory name: node 42 becomes "42".
  snprintf(member->uuid, sizeof(member->uuid), "%u", member->mbe.node);
}

const Member* MemberLookup(const MemberList& members, uint32_t node) {
  for (const Member& m : members)
    if (m.mbe.node == node) return &m;
  return nullptr;
}
