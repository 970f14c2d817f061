#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "daemon.hpp"
#include "udp_peer.hpp"

// A flood of datagrams that a daemon drops, and a daemon with one local node
// whose DS_PING a control command asks for: what the control-port flood test
// and its bench share.

namespace ctrl_flood {

using Bytes = std::vector<unsigned char>;

constexpr const char* kPeer = "127.0.0.2";      // stands in for the one peer, on the daemon's port
constexpr const char* kListed = "127.0.0.4";    // a listed host the flood may come from
constexpr const char* kUnlisted = "127.0.0.3";  // a host no list names

// One kind of datagram the loop drops, the mode that drops it and its source.
struct Kind {
  const char* name;
  const char* auth_mode;
  const char* source;
  Bytes datagram;  // empty: no flood
};

// Its name, for a test's listing.
void PrintTo(const Kind& kind, std::ostream* os);

// An unlisted source, a bad tag and broken framing; `forger` is the node id the
// forged datagrams carry.
std::vector<Kind> kinds(uint32_t forger);

// Senders of one datagram, over and over, from one source address, until
// told to stop or `limit` has passed. Four of them outrun the one loop, so
// that its socket does not run dry while they send.
class Flood {
 public:
  Flood(const Kind& kind, int port, std::chrono::seconds limit, int senders = 4);
  ~Flood();
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;
  void stop();
  long sent() const { return sent_; }
  // True once a sender stopped by its time limit rather than when told.
  bool ran_out() const { return ran_out_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> ran_out_{false};
  std::atomic<long> sent_{0};
  std::vector<std::thread> senders_;
};

// A daemon in unicast mode (peers kPeer and kListed) with local node `node`,
// seeded by storeseed, pings and heartbeats untimed, in `auth_mode` with a key
// file of its own.
class FloodedDaemon {
 public:
  FloodedDaemon(uint32_t node, const char* auth_mode, const std::string& binary = PELLD_BIN);
  ~FloodedDaemon();
  // Seeds the node, starts the daemon and reads its first pings; false with
  // `why` set when that fails.
  bool start(std::string* why);
  Daemon& daemon() { return daemon_; }
  // Connects to the control port and asks for node's DS_PING; true when it
  // arrives within `timeout_ms`. The daemon's log is read meanwhile: a full
  // pipe would stop its loop, flood or not.
  bool ds_ping(int timeout_ms);

 private:
  TempDir keys_;
  uint32_t node_;
  Daemon daemon_;
  UdpPeer peer_;
};

}  // namespace ctrl_flood
