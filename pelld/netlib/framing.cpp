/*
 * Classifies received datagrams by length and type byte, and steps through the vdisk groups of a
 * ping. frame_datagram() does not look into the groups; vdisk_group_next() reads one VDiskEntry
 * per call and computes from its two counts where the next group starts. The position between
 * calls lives in the caller's VDiskGroupWalk.
 */
#include "netlib.hpp"

namespace {

// How many of `count` records of `width` bytes from `offset` on lie wholly
// inside a datagram of `len` bytes. Never overflows: offset may lie past len.
uint16_t records_inside(size_t len, size_t offset, uint16_t count, size_t width) {
  // Without this test the subtraction below would wrap around to a huge size.
  if (offset >= len) return 0;
  size_t fit = (len - offset) / width;
  return fit < count ? static_cast<uint16_t>(fit) : count;
}

}  // namespace

bool vdisk_group_next(const unsigned char* buf, size_t len, VDiskGroupWalk* walk,
                      VDiskGroup* group) {
  if (walk->done || walk->offset > len || len - walk->offset < sizeof(VDiskEntry)) {
    walk->done = true;
    return false;
  }
  const auto vde = wire_read<VDiskEntry>(buf, len, walk->offset);

  VDiskGroup g;
  g.index = walk->index;
  g.vde_offset = walk->offset;
  g.members = vde.members;
  g.frontends = vde.frontends;
  // At most 125 + 4 * 2 * 65535 bytes past offset: no overflow in size_t.
  g.members_offset = g.vde_offset + sizeof(VDiskEntry);
  g.frontends_offset = g.members_offset + size_t{g.members} * sizeof(MemberEntry);
  // A group at 207 with 3 members and 1 frontend has members at 332, frontends at 344 and its end
  // at 348, where the next group starts.
  g.end = g.frontends_offset + size_t{g.frontends} * sizeof(FrontendEntry);
  g.members_inside = records_inside(len, g.members_offset, g.members, sizeof(MemberEntry));
  // Once members are cut, the frontends would start past the end, so frontends_inside stays 0.
  if (g.members_inside < g.members) {
    g.cut = GroupCut::kMembers;
  } else {
    g.frontends_inside =
        records_inside(len, g.frontends_offset, g.frontends, sizeof(FrontendEntry));
    if (g.frontends_inside < g.frontends) g.cut = GroupCut::kFrontends;
  }

  *group = g;
  walk->index++;
  if (g.cut != GroupCut::kNone)
    walk->done = true;
  else
    walk->offset = g.end;
  return true;
}

FrameVerdict frame_datagram(const unsigned char* buf, size_t len) {
  if (len < kHdrLen) return FrameVerdict::kTooShort;
  switch (buf[offsetof(Hdr, type)]) {
    case HEARTBEAT:
      return FrameVerdict::kHeartbeat;
    case DS_PING:
      // A short DS_PING is a message in its own right, unlike the other short types. Lengths are
      // minimums; extra bytes are accepted.
      return len >= kDsPingLen ? FrameVerdict::kDsPingDatastore : FrameVerdict::kDsPingNoDatastore;
    case AUX_PING:
      return len >= kAuxPingLen ? FrameVerdict::kAuxPing : FrameVerdict::kAuxPingTooShort;
    case VDISK_DELETED:
      return len >= kVDiskDeletedLen ? FrameVerdict::kVDiskDeleted
                                     : FrameVerdict::kVDiskDeletedTooShort;
    case PING:
    case SINGLE_VDISK_PING:
      return FrameVerdict::kVDiskGroups;
    default:
      return FrameVerdict::kUnknownType;
  }
}
