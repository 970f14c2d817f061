#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// A UDP socket bound to a chosen local address, for whole-daemon tests: it
// sends datagrams from that source (a listed or an unlisted host), or stands
// in for a peer on the daemon's port to read exactly what the daemon sends.
class UdpPeer {
 public:
  // Binds to addr:port (port 0: any free one). SO_REUSEADDR lets it share the
  // daemon's port on a more specific address, which then gets the datagrams
  // sent to that address. Throws std::runtime_error when it cannot bind.
  explicit UdpPeer(const std::string& addr, int port = 0);
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  const std::string& addr() const { return addr_; }
  int port() const { return port_; }

  // Sends one datagram to addr:port; false unless all of it went.
  bool send(const std::vector<unsigned char>& bytes, const std::string& addr, int port) const;
  // The next datagram, or nothing when none arrives within `timeout_ms`.
  std::optional<std::vector<unsigned char>> receive(int timeout_ms);
  // Every datagram that arrives until `quiet_ms` pass without one.
  std::vector<std::vector<unsigned char>> receive_all(int quiet_ms);

 private:
  int so_ = -1;
  std::string addr_;
  int port_ = 0;
};
