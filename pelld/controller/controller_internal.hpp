#pragma once

// State and operations shared by the controller's files only.

#include <netinet/in.h>
#include <signal.h>
#include <sys/select.h>

#include <cstddef>
#include <cstdint>
#include <list>

#include "line_budget.hpp"
#include "object.hpp"
#include "owned_fd.hpp"
#include "store_lock.hpp"

// Module state.
extern volatile sig_atomic_t do_exit;
extern volatile sig_atomic_t do_reload;
extern volatile sig_atomic_t force_pings;
extern NodeList local_nodes;
extern HostList unicast_hosts;
extern HostList multicast_groups;

// Traffic counters: index 0 counts everything, 1..6 by kind (PING, DS_PING,
// AUX_PING, SINGLE_VDISK_PING, VDISK_DELETED, HEARTBEAT), receive 7 unknown.
constexpr int kStatsRx = 8;
constexpr int kStatsTx = 7;
extern int64_t stats_rx_long[kStatsRx];
extern int64_t stats_rx_short[kStatsRx];
extern int64_t stats_tx_long[kStatsTx];
extern int64_t stats_tx_short[kStatsTx];

// Kind indexes of the counters.
enum StatsKind : int {
  kStatsAll = 0,
  kStatsPing = 1,
  kStatsDsPing = 2,
  kStatsAuxPing = 3,
  kStatsSvPing = 4,
  kStatsVDiskDeleted = 5,
  kStatsHeartbeat = 6,
  kStatsUnknown = 7,
};

// The monotonic clock in milliseconds. Interval timers and time limits run
// on it, so that a step of the real-time clock neither silences nor hurries
// them; times written to the store stay real time.
int64_t monotonic_ms();
// True when `interval_s` seconds have passed since `last_s` at `now_s`.
bool interval_due(int64_t last_s, int interval_s, int64_t now_s);

// Peer lists and statistics.
void load_local_nodes();
void dump_local_nodes();
void load_unicast_hosts();
void dump_unicast_hosts();
[[nodiscard]] int parse_mcast_groups();
[[nodiscard]] int join_mcast_groups(int so, const struct sockaddr_in* if_addr);
void stats();
// How many reports stats() has made: the line budgets of this module that no
// report resets follow it (LineBudget(1, stats_periods): one line a period).
extern uint64_t stats_periods;
// A datagram received, or a message sent to one destination, of a kind
// (kStats*): counted under ALL and its kind.
void count_rx(int kind);
void count_tx(int kind);
// Datagrams the kernel dropped on a full receive buffer: a fresh socket with
// its granted buffer size; each running total a datagram carries goes to
// count_kernel_drops. The report covers the drops seen since the previous one.
void kernel_drops_start(int rcvbuf);
// Datagrams that claim one of this host's nodes (local_node_guard.cpp).
// The loop names the interface address this host sends from.
void local_node_guard_start(const struct in_addr& own);
// True when `nodeid` is a local node: the datagram must not be applied. One
// from elsewhere is counted and warned about once per period and source; our
// own, looped back, is dropped quietly.
[[nodiscard]] bool claims_local_node(uint32_t nodeid, const struct sockaddr_in& from,
                                     const char* addr);
// An applied update from `from` that would have taken local nodes out of
// `vdisk` (its kept_local): each is counted, and warned about once per period
// and source.
void local_members_kept(const Hdr& hdr, const VDisk& vdisk, const struct sockaddr_in& from,
                        const char* addr);
// End of a statistics period: the count of such drops and of the memberships
// kept, each when not zero.
void local_node_guard_stats();
// The metrics file (metrics_file): written when metrics_interval has passed
// since the last write, or at once; a failure is logged once per period.
// Started with the controller module: the first tick writes at once.
void metrics_file_start();
void metrics_file_tick();
void metrics_file_write();
// Lines about remote input (malformed datagrams, unknown types, unlisted
// hosts): at most kRemoteLinesPerPeriod of each kind per statistics period.
enum class RemoteLine { kMalformed, kUnknownType, kUnlistedHost };
constexpr unsigned kRemoteLinesPerPeriod = 10;
// The priority to log a line of `kind` about a datagram from `addr`:`port`
// at: `priority` for the first kRemoteLinesPerPeriod of the period; beyond
// them LOG_DEBUG, and the line counts as left out, its source named at the
// report.
int remote_line_priority(RemoteLine kind, int priority, const char* addr, int port);
// At the statistics report: the notice of what was left out; a new period.
void remote_lines_report();
// Peer nodes going silent and heard again. Every datagram applied from a
// node other than a local one refreshes it; once nothing came from a node for
// 3 x heartbeat_interval (0: never) a warning is logged, and a notice when it
// is heard again. At most kNodeEventsCapacity nodes are followed.
constexpr size_t kNodeEventsCapacity = 4096;
void node_heard(uint32_t nodeid, const char* addr, int64_t now_ms);
void node_silence_check(int64_t now_ms);
// The loop's pass: node_silence_check at most once a second.
void node_silence_tick(int64_t now_ms);
void node_events_reset();
size_t node_events_followed();
// Watches one datagram's processing: when fence checks ran in it and it held
// the loop longer than heartbeat_interval (0: never), the stall is counted
// and warned about once per statistics period.
class FenceHoldWatch {
 public:
  explicit FenceHoldWatch(uint32_t node);
  ~FenceHoldWatch();
  FenceHoldWatch(const FenceHoldWatch&) = delete;
  FenceHoldWatch& operator=(const FenceHoldWatch&) = delete;

 private:
  uint32_t node_;
  uint64_t checks_;  // fence checks run before the datagram
  int64_t start_ms_;
};
// True when unicast mode lists `addr` as a peer.
bool unicast_host_listed(const struct in_addr& addr);

// Building messages in the loop's buffer. Each zeroes the buffer, copies the
// node's header and sets the type; 0 with the length, or -1 when it would not fit.
[[nodiscard]] int build_ds_ping(const Node* node, unsigned char* buf, size_t size, size_t* len);
[[nodiscard]] int build_aux_ping(const Node* node, unsigned char* buf, size_t size, size_t* len);
[[nodiscard]] int build_vdisk_ping(const Node* node, unsigned char* buf, size_t size, size_t* len);
[[nodiscard]] int build_heartbeat(const Node* node, unsigned char* buf, size_t size, size_t* len);
[[nodiscard]] int build_single_vdisk_ping(const Node* node, const VDisk* vdisk, unsigned char* buf,
                                          size_t size, size_t* len);
[[nodiscard]] int build_vdisk_deleted(const Node* node, const char* vdiskuuid, unsigned char* buf,
                                      size_t size, size_t* len);

// Sending.
int xmit_msg(const unsigned char* buf, size_t msglen, int so, int idx);
void send_pings(unsigned char* buf, size_t size, int so);
void send_heartbeats(unsigned char* buf, size_t size, int so);
// Clears what an earlier load left in a local node and takes its lock.
[[nodiscard]] StoreLock node_reload(Node* node);
// Loads the node's datastore (named by dsuuid) under the datastore's lock.
[[nodiscard]] bool load_datastore(Node* node);
// Build and send one DS_PING or AUX_PING of a loaded node, logging as `op`;
// the DS_PING's result is -1 when it could not be built.
int send_ds_ping_msg(const Node* node, unsigned char* buf, size_t size, int so, const char* op);
void send_aux_ping_msg(const Node* node, unsigned char* buf, size_t size, int so, const char* op);

// Receiving one datagram.
enum class Received { kHandled, kSkipped, kFailed };
Received handle_datagram(unsigned char* buf, int so, VDiskTree* vdt);
// Everything after the receive: the source check, framing, counting and
// applying `len` bytes in `buf` that came from `from`.
Received apply_datagram(unsigned char* buf, ssize_t len, const struct sockaddr_in& from,
                        VDiskTree* vdt);

// Control connections.
// The connection owns its socket: CtrlConnFree, or the end of the
// connection, closes it.
struct CtrlConn {
  OwnedFd so;
  int port = 0;
  char addr[16] = {};
  char buf[1024] = {};
  int64_t last_active_ms = 0;  // accept or last read, on monotonic_ms()
};
using CtrlConnList = std::list<CtrlConn>;

// A connection that sends nothing for this long is closed.
constexpr int64_t kCtrlIdleMs = 60 * 1000;
// After the process or system ran out of descriptors, the listening socket
// rests this long: the pending connection would fail again at once.
constexpr int64_t kCtrlAcceptPauseMs = 1000;

void CtrlConnFree(CtrlConn* conn);
void CtrlConnListFlush(CtrlConnList* list);
enum class Accepted {
  kNone,       // nothing added (refused, or a failure logged)
  kAdded,      // the watch set must be rebuilt
  kExhausted,  // no descriptor left: leave the listening socket out a while
};
Accepted accept_ctrl_conn(CtrlConnList* list, int ctrlso, int64_t now_ms);
// Says whether the watch set must be rebuilt.
bool handle_ctrl_conns(CtrlConnList* list, const fd_set* ready, unsigned char* buf, int so,
                       int64_t now_ms);
// Closes every connection idle for kCtrlIdleMs at `now_ms`; true if any.
bool close_idle_ctrl_conns(CtrlConnList* list, int64_t now_ms);
int handle_ctrl_cmd(CtrlConn* ccp, unsigned char* buf, size_t buflen, int so);
void send_single_vdisk_ping(const char* nodeuuid, const char* vdiskuuid, unsigned char* buf,
                            size_t size, int so);
void send_ds_ping(const char* nodeuuid, unsigned char* buf, size_t size, int so);
void send_vdisk_deleted(const char* nodeuuid, const char* vdiskuuid, unsigned char* buf,
                        size_t size, int so);

// A negative ctrlso is left out of the set.
void update_fds(fd_set* fds, int* nfdsp, int so, int ctrlso, const CtrlConnList* cclp);
