#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "netlib.hpp"

// Helpers for crafting cluster datagrams in tests, byte for byte as a sender
// lays them out, including malformed ones (lying counts, cut records).

// Fills a fixed-width wire text field: zero-padded, no terminator when full.
template <size_t N>
void set_text(char (&field)[N], const std::string& text) {
  if (text.size() > N) throw std::invalid_argument("text wider than its field: " + text);
  std::fill(field, field + N, '\0');
  std::copy(text.begin(), text.end(), field);
}

// A dotted IPv4 text as the number wire fields carry (first octet most
// significant); throws on a text that is not an address.
uint32_t addr_number(const std::string& dotted);

// The header node `uid` of version major.minor sends; `type` is set by the
// message being built.
Hdr make_hdr(uint32_t uid, uint8_t major = 1, uint8_t minor = 8);

// A plain vdisk entry; counts are set when the group is appended.
VDiskEntry make_vde(const std::string& uuid, uint16_t mshipgencnt = 1);
// A snapshot entry of `parent`.
VDiskEntry make_snapshot_vde(const std::string& uuid, const std::string& parent,
                             uint16_t mshipgencnt = 1);

DatastoreEntry make_dse(const std::string& uuid);

class WireMessage {
 public:
  // Starts the datagram with `hdr`, its type set to `type`.
  WireMessage(const Hdr& hdr, uint8_t type);

  WireMessage& append(const void* data, size_t n);
  template <typename Record>
  WireMessage& record(const Record& r) {
    return append(&r, sizeof(r));
  }
  WireMessage& zeros(size_t n);

  // A whole vdisk group: the entry with its member and frontend counts set
  // from the lists, then the member entries, then the frontend entries.
  WireMessage& vdisk_group(VDiskEntry vde, const std::vector<uint32_t>& members,
                           const std::vector<uint32_t>& frontends);
  // Single entries, for groups whose counts lie.
  WireMessage& vdisk_entry(const VDiskEntry& vde) { return record(vde); }
  WireMessage& member(uint32_t node);
  WireMessage& frontend(uint32_t addr);
  // The AUX_PING body: one zero byte, then the record with length 28.
  WireMessage& aux(AuxPingData aux);
  WireMessage& vdisk_deleted(uint32_t node, const std::string& uuid);

  // Cuts the datagram to its first `len` bytes.
  WireMessage& truncate(size_t len);

  const unsigned char* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  const std::vector<unsigned char>& bytes() const { return bytes_; }

  // Sends the datagram from a fresh UDP socket to addr:port; false on failure.
  bool send_to(const std::string& addr, int port) const;

 private:
  std::vector<unsigned char> bytes_;
};
