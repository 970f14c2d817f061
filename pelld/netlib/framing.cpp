/*
 * Decides from a datagram's length and type byte how its contents may be read. Types with a fixed
 * layout are settled by comparing lengths. The two vdisk pings are walked group by group, each
 * group being a VDiskEntry followed by its members and then its frontends. The position lives in
 * the caller's VDiskGroupWalk, and the first group that runs past the end stops the walk.
 */
#include "netlib.hpp"

namespace {

// How many of `count` records of `width` bytes from `offset` on lie wholly
// inside a datagram of `len` bytes. Never overflows: offset may lie past len.
uint16_t records_inside(size_t len, size_t offset, uint16_t count, size_t width) {
  // Must precede the subtraction, which is unsigned and would wrap to a huge size.
  if (offset >= len) return 0;
  // Division drops a partial record: 10 bytes left at width 4 give 2.
  size_t fit = (len - offset) / width;
  return fit < count ? static_cast<uint16_t>(fit) : count;
}

// Counts complete groups only and keeps the first cut one in framing->cut. Leftover bytes too few
// for a VDiskEntry end the walk without a cut verdict.
FrameVerdict frame_vdisk_groups(const unsigned char* buf, size_t len, Framing* framing) {
  VDiskGroupWalk walk;
  VDiskGroup group;
  while (vdisk_group_next(buf, len, &walk, &group)) {
    switch (group.cut) {
      case GroupCut::kNone:
        framing->groups++;
        break;
      case GroupCut::kMembers:
        framing->cut = group;
        return FrameVerdict::kMembersCut;
      case GroupCut::kFrontends:
        framing->cut = group;
        return FrameVerdict::kFrontendsCut;
    }
  }
  return FrameVerdict::kVDiskGroups;
}

}  // namespace

// Returns true for a cut group as well, so callers must look at group->cut before using the
// counts. On false, *group is not written.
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
  // Each offset builds on the counts before it. With the entry at 200, 3 members and 2 frontends,
  // members start at 325, frontends at 337 and the group ends at 345. If len is 343, one frontend
  // fits and the group is cut there.
  g.frontends_offset = g.members_offset + size_t{g.members} * sizeof(MemberEntry);
  g.end = g.frontends_offset + size_t{g.frontends} * sizeof(FrontendEntry);
  g.members_inside = records_inside(len, g.members_offset, g.members, sizeof(MemberEntry));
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

Framing frame_datagram(const unsigned char* buf, size_t len) {
  Framing framing;
  // Too short for a header: the type byte is not read and the default verdict stands.
  if (len < kHdrLen) return framing;
  framing.type = buf[offsetof(Hdr, type)];
  switch (framing.type) {
    case HEARTBEAT:
      framing.verdict = FrameVerdict::kHeartbeat;
      break;
    // A short DS_PING is still a valid message, one without a datastore, whereas the other length
    // checks here yield a "too short" verdict.
    case DS_PING:
      framing.verdict =
          len >= kDsPingLen ? FrameVerdict::kDsPingDatastore : FrameVerdict::kDsPingNoDatastore;
      break;
    case AUX_PING:
      framing.verdict =
          len >= kAuxPingLen ? FrameVerdict::kAuxPing : FrameVerdict::kAuxPingTooShort;
      break;
    case VDISK_DELETED:
      framing.verdict = len >= kVDiskDeletedLen ? FrameVerdict::kVDiskDeleted
                                                : FrameVerdict::kVDiskDeletedTooShort;
      break;
    case PING:
    case SINGLE_VDISK_PING:
      framing.verdict = frame_vdisk_groups(buf, len, &framing);
      break;
    default:
      framing.verdict = FrameVerdict::kUnknownType;
      break;
  }
  return framing;
}
