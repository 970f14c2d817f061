// The local nodes and unicast hosts files, and the multicast groups setting.

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config.hpp"
#include "controller_internal.hpp"
#include "invariant.hpp"
#include "owned_fd.hpp"
#include "syslog.hpp"

namespace {

// A line holds at most 254 characters before its newline.
constexpr size_t kLineBuf = 256;
constexpr size_t kMaxAddr = 15;

// Reads a list file line by line, handing every data line to `take`. Returns
// true only when the whole file was read and every line was taken. `op` names
// the operation in the log lines.
template <typename Take>
bool read_list_file(const char* op, const std::string& path, Take take) {
  log_notice_as(op, "Loading %s", path.c_str());
  OwnedFile in(fopen(path.c_str(), "re"));
  if (!in) {
    log_error_as(op, "fopen(%s): %s", path.c_str(), strerror(errno));
    return false;
  }
  char line[kLineBuf];
  for (;;) {
    // fgets stores at most 255 characters and keeps the newline. A line without one is therefore
    // too long or an unterminated last line, and both fail the whole file.
    if (fgets(line, sizeof(line), in.get()) == nullptr) {
      if (ferror(in.get())) {
        log_error_as(op, "Error reading %s", path.c_str());
        return false;
      }
      return true;
    }
    char* nl = strchr(line, '\n');
    if (nl == nullptr) {
      log_error_as(op, "Malformed file %s", path.c_str());
      return false;
    }
    *nl = '\0';
    // A comment needs its '#' in the first column; a line with a blank before it is handed to take
    // as data.
    if (line[0] == '\0' || line[0] == '#') continue;
    if (!take(line)) return false;
  }
}

// Fills a destination address on the daemon's own port; false when the text
// is not an address of at most 15 characters.
bool fill_host(Host* host, const char* text) {
  // Checked before the copy, so that a long text is rejected and not cut down to something that
  // might parse.
  if (strlen(text) > kMaxAddr) return false;
  snprintf(host->ipaddr, sizeof(host->ipaddr), "%s", text);
  host->sa = {};
  host->sa.sin_family = AF_INET;
  // inet_aton also takes short forms: "10.1" means 10.0.0.1.
  if (inet_aton(host->ipaddr, &host->sa.sin_addr) == 0) return false;
  host->sa.sin_port = htons(static_cast<uint16_t>(cfg_bind_port));
  return true;
}

}  // namespace

// Builds a separate list and swaps it in only after a complete read, so a missing or malformed
// file leaves the present nodes in force. A successful load replaces every entry, and with it
// whatever had been loaded into the old ones.
void load_local_nodes() {
  NodeList nodes;
  bool whole = read_list_file(__func__, cfg_local_nodes, [&](const char* line) {
    // Parsing stops at the first character that is not a digit: "12 rack" gives 12, while "rack"
    // gives 0 and fails the file.
    uint32_t id = static_cast<uint32_t>(strtoul(line, nullptr, 10));
    if (id == 0) {
      log_error_as("load_local_nodes", "Malformed file %s", cfg_local_nodes.c_str());
      return false;
    }
    Node& node = nodes.emplace_back();
    // The name is printed from the number, so a line "007" yields "7", and that is the text a
    // control command must use.
    int len = snprintf(node.nodeuuid, sizeof(node.nodeuuid), "%u", id);
    PELLD_ASSERT(len >= 1 && len <= 15);
    node.nodeid = id;
    log_debug_as("load_local_nodes", "LOCAL_NODE: %u (%s)", id, line);
    return true;
  });
  if (!whole) return;
  local_nodes = std::move(nodes);
  // Passes on the same ids, so the set given to local_members_set keeps in step with local_nodes.
  std::vector<uint32_t> ids;
  for (const Node& node : local_nodes) ids.push_back(node.nodeid);
  local_members_set(std::move(ids));
}

void dump_local_nodes() {
  int n = static_cast<int>(local_nodes.size());
  for (int i = 0; i < n; i++) log_notice("[%d/%d] %u", i + 1, n, local_nodes[i].nodeid);
}

// One bad address keeps the old list whole. A file with no data lines is a complete read and
// empties the list.
void load_unicast_hosts() {
  HostList hosts;
  bool whole = read_list_file(__func__, cfg_unicast_hosts, [&](const char* line) {
    Host host;
    if (!fill_host(&host, line)) {
      log_error_as("load_unicast_hosts", "Malformed unicast address: %s", line);
      return false;
    }
    log_debug_as("load_unicast_hosts", "UNICAST_HOST: %s:%u (%s)", host.ipaddr,
                 static_cast<unsigned>(cfg_bind_port), line);
    hosts.push_back(host);
    return true;
  });
  if (whole) unicast_hosts = std::move(hosts);
}

void dump_unicast_hosts() {
  int n = static_cast<int>(unicast_hosts.size());
  for (int i = 0; i < n; i++) log_notice("[%d/%d] %s", i + 1, n, unicast_hosts[i].ipaddr);
}

// Compares addresses alone, both in network byte order; the port plays no part.
bool unicast_host_listed(const struct in_addr& addr) {
  for (const Host& h : unicast_hosts)
    if (h.sa.sin_addr.s_addr == addr.s_addr) return true;
  return false;
}

// Appends to multicast_groups, which controller_module_setup has emptied beforehand. A setting
// without any address returns 0 and adds nothing; loop_setup checks for that itself.
int parse_mcast_groups() {
  // strtok_r writes terminators into its input, so it works on a copy and the setting stays intact
  // for log lines.
  std::string copy = cfg_multicast_address;
  char* save = nullptr;
  for (char* piece = strtok_r(copy.data(), ", ", &save); piece != nullptr;
       piece = strtok_r(nullptr, ", ", &save)) {
    Host group;
    if (!fill_host(&group, piece)) {
      log_error("Malformed multicast address: %s", piece);
      return -1;
    }
    log_debug("MULTICAST_GROUP: %s:%u (%s)", group.ipaddr, static_cast<unsigned>(cfg_bind_port),
              piece);
    multicast_groups.push_back(group);
  }
  return 0;
}

// Stops at the first group that fails; loop_setup then gives up and its socket is closed.
int join_mcast_groups(int so, const struct sockaddr_in* if_addr) {
  for (const Host& group : multicast_groups)
    if (add_mcast_membership(so, group.ipaddr, if_addr) < 0) return -1;
  return 0;
}
