/*
 * Builds a bridged network of namespaces, one per host, by running ip commands. The constructor
 * first fills in all the names and addresses, then creates the bridge's namespace and attaches the
 * hosts one by one, stopping at the first failure with its text in error_. Flags set after each
 * namespace is made tell the destructor what to delete, so a half-built network is removed as
 * well.
 */
#include "netns_lan.hpp"

#include <unistd.h>

#include "daemon.hpp"
#include "netns.hpp"
#include "process.hpp"

namespace {

int lan_counter = 0;

// Built by appending: GCC 12 at -O3 warns (-Wrestrict) inside the library about
// `"literal" + std::string` temporaries.
std::string short_name(char kind, int index, const std::string& suffix) {
  std::string name(1, kind);
  name += std::to_string(index);
  name += suffix;
  return name;
}

}  // namespace

NetnsLan::NetnsLan(const std::string& tag, int hosts) {
  const std::string id = std::to_string(getpid()) + "-" + std::to_string(lan_counter);
  // Interface names have at most 15 characters.
  const std::string short_id = short_name('n', lan_counter, short_name('p', getpid(), ""));
  // Advanced after the ids are built, so a second network in this process gets other names.
  lan_counter++;
  lan_ns_ = "pelld-" + tag + "-" + id + "-lan";
  for (int i = 0; i < hosts; i++) {
    // The reference is used only within this pass, because the next emplace_back() may move the
    // elements.
    HostNs& h = hosts_.emplace_back();
    h.ns = "pelld-" + tag + "-" + id + "-h" + std::to_string(i);
    // Host 2 with counter 0 and pid 1234 gets "h2n0p1234", and its bridge end "b2n0p1234"; a
    // seven-digit pid would make 12 characters.
    h.ifname = short_name('h', i, short_id);
    h.bridge_port = short_name('b', i, short_id);
    h.addr = "10.232.0." + std::to_string(i + 1);
  }
  if (!ip({"netns", "add", lan_ns_})) return;
  lan_created_ = true;
  if (!ip({"-n", lan_ns_, "link", "add", "br0", "type", "bridge", "mcast_snooping", "0"}) ||
      !ip({"-n", lan_ns_, "link", "set", "br0", "up"}))
    return;
  for (HostNs& h : hosts_)
    if (!add_host(h)) return;
}

// The bridge's namespace and br0 must exist already. The && chain stops at the first failing
// command, so error_ names that step, and the route comes last because it needs the interface up
// with its address.
bool NetnsLan::add_host(HostNs& h) {
  if (!ip({"netns", "add", h.ns})) return false;
  h.created = true;
  return ip({"link", "add", h.ifname, "netns", h.ns, "type", "veth", "peer", "name", h.bridge_port,
             "netns", lan_ns_}) &&
         ip({"-n", lan_ns_, "link", "set", h.bridge_port, "master", "br0"}) &&
         ip({"-n", lan_ns_, "link", "set", h.bridge_port, "up"}) &&
         ip({"-n", h.ns, "link", "set", "lo", "up"}) &&
         ip({"-n", h.ns, "addr", "add", h.addr + "/24", "dev", h.ifname}) &&
         ip({"-n", h.ns, "link", "set", h.ifname, "up"}) &&
         ip({"-n", h.ns, "route", "add", "224.0.0.0/4", "dev", h.ifname});
}

NetnsLan::~NetnsLan() {
  // Deleting a namespace takes the veth ends in it, and so the pairs.
  for (const HostNs& h : hosts_)
    if (h.created) run_program({ip_program(), "netns", "delete", h.ns}, 10);
  if (lan_created_) run_program({ip_program(), "netns", "delete", lan_ns_}, 10);
}

std::vector<std::string> NetnsLan::addrs() const {
  std::vector<std::string> out;
  for (const HostNs& h : hosts_) out.push_back(h.addr);
  return out;
}

std::vector<std::string> NetnsLan::exec_prefix(int i) const {
  return {ip_program(), "netns", "exec", ns(i)};
}

bool NetnsLan::ip(const std::vector<std::string>& args) { return run_ip(args, error_); }

bool send_ctrl_in(const std::string& ns, int port, const std::string& text) {
  // Control ports listen on each namespace's own loopback, so the connection has to be made from
  // inside. A child that cannot enter exits with 120 and one that takes over ten seconds yields
  // -1, so both count as false.
  NetnsChild child(ns, [&](int) { return send_ctrl(port, text) ? 0 : 1; });
  return child.wait_exit(10000) == 0;
}
