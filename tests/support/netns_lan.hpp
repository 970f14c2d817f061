#pragma once

#include <string>
#include <vector>

// Several hosts on one LAN for whole-daemon tests: each host is a network
// namespace of its own, joined by a veth pair to a bridge in one more
// namespace. Host i has the interface ifname(i) with the address
// 10.232.0.<i + 1>/24, a multicast route through it and loopback up (for its
// control port). Multicast snooping is off on the bridge, so every group
// reaches every host. Needs root and iproute2 (ask netns_unavailable() first).
// Names derive from `tag`, the pid and a counter; everything is deleted when
// the object goes, whatever the test's outcome.
class NetnsLan {
 public:
  NetnsLan(const std::string& tag, int hosts);
  ~NetnsLan();
  NetnsLan(const NetnsLan&) = delete;
  NetnsLan& operator=(const NetnsLan&) = delete;

  // Empty when the LAN is ready; otherwise the step that failed.
  const std::string& error() const { return error_; }
  int hosts() const { return static_cast<int>(hosts_.size()); }
  const std::string& ns(int i) const { return hosts_.at(i).ns; }
  const std::string& ifname(int i) const { return hosts_.at(i).ifname; }
  const std::string& addr(int i) const { return hosts_.at(i).addr; }
  // Every host's address, in host order.
  std::vector<std::string> addrs() const;
  // The command prefix that runs a program in host i's namespace.
  std::vector<std::string> exec_prefix(int i) const;

 private:
  struct HostNs {
    std::string ns, ifname, bridge_port, addr;
    bool created = false;
  };
  // Runs ip with `args`; false (and error() says why) when it fails.
  bool ip(const std::vector<std::string>& args);
  bool add_host(HostNs& host);

  std::string lan_ns_;
  bool lan_created_ = false;
  std::vector<HostNs> hosts_;
  std::string error_;
};

// Writes `text` to the control port 127.0.0.1:`port` inside the namespace
// `ns`, from a child process that enters it, and closes; false when it
// cannot connect.
bool send_ctrl_in(const std::string& ns, int port, const std::string& text);
