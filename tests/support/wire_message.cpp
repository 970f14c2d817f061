/*
 * Builds cluster datagrams as raw bytes and sends them over UDP. The free functions fill zeroed
 * structs through set_text, and a WireMessage starts with the header and grows as record hands an
 * object's bytes to append. The builder methods return *this so that calls chain, and the order of
 * calls is the order on the wire. vdisk_group derives its counts from the lists, while single
 * entries go in exactly as given, which is how a test gets a malformed message.
 */
#include "wire_message.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

uint32_t addr_number(const std::string& dotted) {
  struct in_addr addr;
  if (inet_pton(AF_INET, dotted.c_str(), &addr) != 1)
    throw std::invalid_argument("not an IPv4 address: " + dotted);
  return ntohl(addr.s_addr);
}

Hdr make_hdr(uint32_t uid, uint8_t major, uint8_t minor) {
  Hdr hdr = {};
  hdr.major = major;
  hdr.minor = minor;
  hdr.uid = uid;
  set_text(hdr.vendor, "VELMORA");
  set_text(hdr.model, "PELL-1");
  set_text(hdr.revision.rev, "r1");
  set_text(hdr.serial, "SN" + std::to_string(uid));
  set_text(hdr.hbtl, "0:0:0:0");
  hdr.size = 1000;
  return hdr;
}

VDiskEntry make_vde(const std::string& uuid, uint16_t mshipgencnt) {
  VDiskEntry vde = {};
  set_text(vde.uuid, uuid);
  // Room for two digits and the NUL that snprintf adds. Only the digits are copied below, so the
  // field gets no terminator.
  char digits[3];
  // The remainder keeps the text at two digits: 107 gives "07". The full count goes in through
  // vde_set_mshipgencnt.
  snprintf(digits, sizeof(digits), "%02u", mshipgencnt % 100u);
  memcpy(vde.name.old_mshipgencnt, digits, 2);
  set_text(vde.name.name, "vd-" + uuid);
  vde_set_mshipgencnt(&vde, mshipgencnt);
  vde.sector_size = 512;
  vde.sectors = 2048;
  vde.replicas = 2;
  return vde;
}

VDiskEntry make_snapshot_vde(const std::string& uuid, const std::string& parent,
                             uint16_t mshipgencnt) {
  VDiskEntry vde = make_vde(uuid, mshipgencnt);
  vde.snapshot = 1;
  set_text(vde.description.snap.parent, parent);
  return vde;
}

DatastoreEntry make_dse(const std::string& uuid) {
  DatastoreEntry dse = {};
  set_text(dse.uuid, uuid);
  set_text(dse.name, "ds-" + uuid);
  dse.sector_size = 512;
  dse.replicas = 2;
  dse.stripes = 1;
  return dse;
}

WireMessage::WireMessage(const Hdr& hdr, uint8_t type) {
  // Works on a copy, so one header can start messages of several types.
  Hdr h = hdr;
  h.type = type;
  record(h);
}

WireMessage& WireMessage::append(const void* data, size_t n) {
  // resize and copy rather than a range insert: GCC 12 at -O3 sees a false overflow in
  // the insert into an empty vector (-Wstringop-overflow).
  if (n == 0) return *this;
  const size_t old_size = bytes_.size();
  // resize may move the buffer, so data() is taken after it and the old size before it.
  bytes_.resize(old_size + n);
  std::memcpy(bytes_.data() + old_size, data, n);
  return *this;
}

WireMessage& WireMessage::zeros(size_t n) {
  bytes_.insert(bytes_.end(), n, 0);
  return *this;
}

WireMessage& WireMessage::vdisk_group(VDiskEntry vde, const std::vector<uint32_t>& members,
                                      const std::vector<uint32_t>& frontends) {
  vde.members = static_cast<uint16_t>(members.size());
  vde.frontends = static_cast<uint16_t>(frontends.size());
  vdisk_entry(vde);
  for (uint32_t node : members) member(node);
  for (uint32_t addr : frontends) frontend(addr);
  return *this;
}

WireMessage& WireMessage::member(uint32_t node) { return record(MemberEntry{node}); }

WireMessage& WireMessage::frontend(uint32_t addr) { return record(FrontendEntry{addr}); }

WireMessage& WireMessage::aux(AuxPingData aux) {
  // Overwrites whatever length the caller had set.
  aux.length = sizeof(AuxPingData);
  return zeros(1).record(aux);
}

WireMessage& WireMessage::vdisk_deleted(uint32_t node, const std::string& uuid) {
  VDiskDeleteEntry entry = {};
  entry.node = node;
  set_text(entry.uuid, uuid);
  return record(entry);
}

WireMessage& WireMessage::truncate(size_t len) {
  // Without the minimum, a `len` beyond the end would grow the message with zero bytes.
  bytes_.resize(std::min(len, bytes_.size()));
  return *this;
}

bool WireMessage::send_to(const std::string& addr, int port) const {
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) return false;
  int so = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (so < 0) return false;
  ssize_t n = sendto(so, bytes_.data(), bytes_.size(), 0,
                     reinterpret_cast<const struct sockaddr*>(&sa), sizeof(sa));
  close(so);
  // True means the kernel took the whole datagram, not that anyone received it.
  return n == static_cast<ssize_t>(bytes_.size());
}
