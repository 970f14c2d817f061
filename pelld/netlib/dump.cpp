/*
 * Writes records from the wire to the debug log, one line per field, and changes nothing in them.
 * Each function prints just the record it is given: a vdisk's member and frontend counts are
 * shown, but the records themselves have their own functions. Numbers are printed as the struct
 * holds them, apart from those that need a helper to be readable.
 */
#include <cerrno>
#include <cstring>

#include "netlib.hpp"
#include "syslog.hpp"

// Texts are printed with their field width as the limit (a field that is
// full carries no terminator), escaped: they come from the network.
#define FIELD(f) log_escaped((f), sizeof(f)).c_str()

void hdr_dump(const Hdr* hdr) {
  log_debug("major=%u", hdr->major);
  log_debug("minor=%u", hdr->minor);
  log_debug("type=%u [%s]", hdr->type, msg_type(hdr));
  log_debug("nodestatus=%u", hdr->nodestatus);
  log_debug("uid=%u", hdr->uid);
  // FIELD takes its limit from sizeof, so its argument must be the array member itself; a pointer
  // would give the pointer's size.
  log_debug("vendor=%s", FIELD(hdr->vendor));
  log_debug("model=%s", FIELD(hdr->model));
  log_debug("revision.freespace=%u", hdr->revision.freespace);
  log_debug("revision.utilization=%u", hdr->revision.utilization);
  log_debug("revision.rev=%s", FIELD(hdr->revision.rev));
  log_debug("serial=%s", FIELD(hdr->serial));
  log_debug("hbtl=%s", FIELD(hdr->hbtl));
  log_debug("size=%u", hdr->size);
  log_debug("performance=%u", hdr->performance);
  log_debug("hostid=%u", hdr->hostid);
}

void dse_dump(const DatastoreEntry* dse) {
  log_debug("uuid=%s", FIELD(dse->uuid));
  log_debug("name=%s", FIELD(dse->name));
  log_debug("description=%s", FIELD(dse->description));
  log_debug("sector_size=%d", static_cast<int>(dse->sector_size));
  log_debug("replicas=%u", dse->replicas);
  log_debug("stripes=%u", dse->stripes);
  log_debug("overcommit=%u", dse->overcommit);
}

void vde_dump(const VDiskEntry* vde) {
  log_debug("transaction_id=%u", vde->transaction_id);
  log_debug("uuid=%s", FIELD(vde->uuid));
  // This counter stays in network order inside the record. Printed raw on a little-endian machine,
  // 1 would show as 256.
  log_debug("membership_gen_count=%u", vde_mshipgencnt(vde));
  log_debug("name=%s", FIELD(vde->name.name));
  log_debug("sector_size=%u", vde->sector_size);
  log_debug("numkeys=%llu", static_cast<unsigned long long>(vde->numkeys));
  log_debug("sectors=%llu", static_cast<unsigned long long>(vde->sectors));
  log_debug("seqno=%llu", static_cast<unsigned long long>(vde->seqno));
  log_debug("snapshot=%u", vde->snapshot);
  // The snapshot flag decides how description is read: as parent and time when nonzero, as plain
  // text when zero.
  if (vde->snapshot != 0) {
    const SnapTime& snap = vde->description.snap;
    log_debug("parent=%s", FIELD(snap.parent));
    // %02d pads but does not limit: 3 prints as 03, while an out-of-range 123 prints in full.
    log_debug("snaptime=%02d-%02d-%02d_%02d.%02d.%02d", snap.y, snap.m, snap.d, snap.H, snap.M,
              snap.S);
  } else {
    log_debug("description=%s", FIELD(vde->description.descr));
  }
  log_debug("status=%u", vde->status);
  log_debug("port=%u", vde->port);
  log_debug("replicas=%u", vde->replicas);
  log_debug("st_mem=%u", vde->st_mem);
  log_debug("st_mems=%u", vde->st_mems);
  log_debug("st_size=%u", vde->st_size);
  log_debug("members=%u", vde->members);
  log_debug("frontends=%u", vde->frontends);
}

void mbe_dump(const MemberEntry* mbe) { log_debug("node=%u", mbe->node); }

void fee_dump(const FrontendEntry* fee) {
  // The longest dotted quad has 15 characters, plus the terminator.
  char text[16];
  if (addr_ntop(fee->node, text, sizeof(text)) == nullptr) {
    log_error("inet_ntop(): %s", strerror(errno));
    return;
  }
  log_debug("node=%s", text);
}
