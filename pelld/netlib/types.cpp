/*
 * Converts header and record values between their wire form and the form the program works with:
 * type numbers to names, the membership counter between byte orders, and numeric addresses to
 * text. Apart from the constant name table there is no shared state.
 */
#include <arpa/inet.h>

#include "netlib.hpp"

// Indexed by Hdr.type. Only 4, 16, 32, 33, 34 and 35 are sent by this
// system; 35 is its AUX_PING, which the table does not name.
const char* const Msg_Types[36] = {
    "READ_REQ",
    "WRITE_REQ",
    "READ_RSP",
    "WRITE_RSP",
    "PING",
    "INFO_REQ",
    "INFO_RSP",
    "HASH_BROADCAST",
    "CREATE_REQ",
    "ACTIVATE_REQ",
    "DEACTIVATE_REQ",
    "DELETE_REQ",
    "SNAPSHOT_REQ",
    "SESSION_PING",
    "ACTIVATE_HEAD_REQ",
    "DEACTIVATE_HEAD_REQ",
    "DS_PING",
    "DSCREATE_REQ",
    "DSDELETE_REQ",
    "UPDATE_REQ",
    "START_VDISK_TXN_REQ",
    "END_VDISK_TXN_REQ",
    "FAIL_VDISK_TXN_REQ",
    "GET_VDISK_INFO_REQ",
    "ENABLE_VDISK_SYNC_MASTER",
    "ENABLE_VDISK_SYNC_SLAVE",
    "DISABLE_VDISK_SYNC",
    "PAUSE_VDISK_HEAD_REQ",
    "UNPAUSE_VDISK_HEAD_REQ",
    "SET_SEQNO",
    "SET_NODEMEMS",
    "SET_VDISK_SIZE",
    "HEARTBEAT",
    "SINGLE_VDISK_PING",
    "VDISK_DELETED",
    "UNKNOWN",
};

// The bound comes from the table itself, so 32 gives "HEARTBEAT" while 36 and above never index
// past the end.
const char* msg_type(const Hdr* hdr) {
  constexpr size_t kNames = sizeof(Msg_Types) / sizeof(Msg_Types[0]);
  return hdr->type < kNames ? Msg_Types[hdr->type] : "UNKNOWN";
}

uint16_t vde_mshipgencnt(const VDiskEntry* vde) { return ntohs(vde->name.mshipgencnt); }

// Counterpart of vde_mshipgencnt. Go through this pair, as the field holds network order.
void vde_set_mshipgencnt(VDiskEntry* vde, uint16_t count) { vde->name.mshipgencnt = htons(count); }

// Expects host order with the first octet most significant: 3232235777 becomes 192.168.1.1.
// Returns dst, or nullptr with errno set.
const char* addr_ntop(uint32_t number, char* dst, socklen_t size) {
  struct in_addr addr;
  addr.s_addr = htonl(number);
  return inet_ntop(AF_INET, &addr, dst, size);
}
