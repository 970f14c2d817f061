/*
 * Tests the loaded cfg_* settings against the running system and gathers the problems in one list.
 * check_configuration() hands the same Findings to one check after another, and a check that fails
 * does not stop the ones after it. Two results steer later steps: without a usable control address
 * the TCP port is not tried, and without an existing work directory no node entries are looked up.
 * The port check binds real sockets for a moment and, when a port is taken, goes from the pid file
 * through /proc to see who holds it.
 */
#include "config_check.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "auth.hpp"
#include "config.hpp"
#include "display.hpp"
#include "local_nodes.hpp"
#include "object.hpp"
#include "quiet_fd.hpp"

namespace pellctl {

namespace {

// The daemon's limits for an address text and a line of the peer files.
constexpr size_t kMaxAddress = 15;
constexpr size_t kLineBuffer = 256;

struct Findings {
  std::vector<Finding> list;
  void error(const std::string& text) { list.push_back({true, text}); }
  void warning(const std::string& text) { list.push_back({false, text}); }
};

// An IPv4 socket of `type`, closed on every path.
OwnedFd inet_socket(int type) { return quiet_fd(socket(AF_INET, type | SOCK_CLOEXEC, 0)); }

void check_trailing_texts(Findings& f) {
  for (const ConfigTrailingText& t : config_trailing_texts())
    f.warning(t.key + " value `" + printable(t.value) + "' is taken as " + std::to_string(t.taken));
}

// The socket carries no traffic; it only gives the ioctl something to ask the kernel through.
// Success means that the interface exists and has an IPv4 address.
void check_interface(Findings& f) {
  const std::string& name = cfg_bind_interface;
  OwnedFd so = inet_socket(SOCK_DGRAM);
  if (!so.valid()) {
    f.error(std::string("socket(): ") + strerror(errno));
    return;
  }
  struct ifreq ifr = {};
  snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", name.c_str());
  ifr.ifr_addr.sa_family = AF_INET;
  if (ioctl(so.get(), SIOCGIFADDR, &ifr) == 0) return;
  if (errno == ENODEV)
    f.error("bind_interface " + printable(name) + ": no such interface");
  else if (errno == EADDRNOTAVAIL)
    f.error("bind_interface " + printable(name) + ": no IPv4 address");
  else
    f.error("bind_interface " + printable(name) + ": " + strerror(errno));
}

// 15 characters are enough for 255.255.255.255. Within that length inet_aton also takes short
// forms, so 10.1 passes as 10.0.0.1.
bool parse_address(const std::string& text, struct in_addr* addr) {
  return text.size() <= kMaxAddress && inet_aton(text.c_str(), addr) != 0;
}

// Split as the daemon splits the setting: at commas and spaces.
void check_multicast_groups(Findings& f) {
  size_t groups = 0;
  size_t at = 0;
  const std::string& setting = cfg_multicast_address;
  while (at < setting.size()) {
    size_t end = setting.find_first_of(", ", at);
    if (end == std::string::npos) end = setting.size();
    std::string group = setting.substr(at, end - at);
    at = end + 1;
    if (group.empty()) continue;
    groups++;
    struct in_addr addr;
    if (!parse_address(group, &addr))
      f.error("multicast_address `" + printable(group) + "' is not an IPv4 address");
    else if (!IN_MULTICAST(ntohl(addr.s_addr)))
      f.error("multicast_address " + group + " is not a multicast address");
  }
  if (groups == 0) f.error("multicast_address names no group");
}

// Socket inodes bound to local `port` in a /proc/net table.
std::set<std::string> socket_inodes(const char* table, int port) {
  std::set<std::string> inodes;
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  char wanted[8];
  // The kernel writes the local address as hex, a colon and the port as four uppercase hex digits,
  // so port 8080 is looked for as ":1F90".
  snprintf(wanted, sizeof(wanted), ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
        inode;
    // The size test keeps the subtraction from wrapping on a short or empty field. Only the port
    // is compared, so a socket on any local address counts.
    if (local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0) inodes.insert(inode);
  }
  return inodes;
}

// The running daemon: the live process its pid file names.
pid_t running_daemon() {
  std::ifstream in(cfg_pid_file);
  long pid = 0;
  // Zero and negative numbers must not reach kill(), where they stand for process groups instead
  // of one process. The upper limit keeps the cast to pid_t from changing the value.
  if (!(in >> pid) || pid <= 0 || pid > INT_MAX) return -1;
  // Signal 0 delivers nothing and only tests that the process exists. EPERM also proves that: it
  // is there but belongs to another user.
  if (kill(static_cast<pid_t>(pid), 0) < 0 && errno != EPERM) return -1;
  return static_cast<pid_t>(pid);
}

bool held_by(pid_t pid, const std::set<std::string>& inodes) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  OwnedDir d(opendir(dir.c_str()));
  if (d == nullptr) return false;
  bool held = false;
  while (struct dirent* e = readdir(d.get())) {
    char target[64];
    // readlinkat adds no terminator, so one byte of the buffer is kept back for it. The entries
    // "." and ".." are not links and fail here, which skips them.
    ssize_t n = readlinkat(dirfd(d.get()), e->d_name, target, sizeof(target) - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    std::string t(target);
    // A socket's link reads like "socket:[12345]", 14 characters long. Leaving out the 8 in front
    // and the closing bracket gives substr(8, 5), the inode "12345" as the table prints it.
    if (t.rfind("socket:[", 0) == 0 && inodes.count(t.substr(8, t.size() - 9)) > 0) {
      held = true;
      break;
    }
  }
  return held;
}

// A port in use is fine when the running daemon holds it.
void check_port(Findings& f, const std::string& what, int type, const char* table,
                const struct sockaddr_in& sa) {
  OwnedFd so = inet_socket(type);
  if (!so.valid()) {
    f.error(std::string("socket(): ") + strerror(errno));
    return;
  }
  // The daemon's listener sets SO_REUSEADDR, which lets a TCP bind pass
  // connections in TIME_WAIT but no listener. A UDP bind without it fails
  // on any socket holding the port.
  int on = 1;
  if (type == SOCK_STREAM) (void)setsockopt(so.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  // With SO_REUSEADDR, two sockets can be bound to one port while neither listens, so a clash may
  // show up only at listen(). No other call may come between these two and the errno test below.
  if (bind(so.get(), reinterpret_cast<const struct sockaddr*>(&sa), sizeof(sa)) == 0 &&
      (type != SOCK_STREAM || listen(so.get(), 1) == 0))
    return;
  if (errno != EADDRINUSE) {
    f.error(what + ": " + strerror(errno));
    return;
  }
  pid_t daemon = running_daemon();
  // The inodes come from the whole system's table, so a match in the daemon's own descriptors is
  // what ties the port to it. When no live daemon is found or its descriptors cannot be read, the
  // port counts as taken by another process.
  if (daemon > 0 && held_by(daemon, socket_inodes(table, ntohs(sa.sin_port)))) return;
  f.error(what + ": in use by another process");
}

void check_ports(Findings& f, bool ctrl_address_ok) {
  struct sockaddr_in udp = {};
  udp.sin_family = AF_INET;
  udp.sin_port = htons(static_cast<uint16_t>(cfg_bind_port));
  udp.sin_addr.s_addr = htonl(INADDR_ANY);
  check_port(f, "bind_port " + std::to_string(cfg_bind_port) + "/udp", SOCK_DGRAM, "/proc/net/udp",
             udp);
  // The address error is already in the list. Going on would leave sin_addr at zero and test the
  // port on all local addresses instead.
  if (!ctrl_address_ok) return;
  struct sockaddr_in tcp = {};
  tcp.sin_family = AF_INET;
  tcp.sin_port = htons(static_cast<uint16_t>(cfg_ctrl_port));
  (void)inet_aton(cfg_ctrl_address.c_str(), &tcp.sin_addr);
  check_port(f, "ctrl_port " + cfg_ctrl_address + ":" + std::to_string(cfg_ctrl_port) + "/tcp",
             SOCK_STREAM, "/proc/net/tcp", tcp);
}

bool check_ctrl_address(Findings& f) {
  struct in_addr addr;
  if (inet_aton(cfg_ctrl_address.c_str(), &addr) != 0) return true;
  f.error("ctrl_address `" + printable(cfg_ctrl_address) + "' is not an IPv4 address");
  return false;
}

// The daemon makes the last component itself. True when the directory is
// there, so that the store's entries can be looked at.
bool check_work_directory(Findings& f) {
  const std::string& dir = cfg_work_directory;
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    f.error("work_directory " + printable(dir) + " is not a directory");
    return false;
  }
  // ENOENT is the one failure that may be normal, since the directory can still be made. It also
  // covers a missing parent, which the access() call below then reports.
  if (errno != ENOENT) {
    f.error("work_directory " + printable(dir) + ": " + strerror(errno));
    return false;
  }
  std::filesystem::path path(dir);
  // "/var/lib/store/" has an empty filename, so this first gives "/var/lib/store" and the parent
  // becomes "/var/lib". A bare "store" has no parent path and is checked against the current
  // directory.
  if (!path.has_filename()) path = path.parent_path();  // a trailing '/'
  const std::string parent = path.has_parent_path() ? path.parent_path().string() : ".";
  // Making an entry in a directory takes both write and search permission on it.
  if (access(parent.c_str(), W_OK | X_OK) < 0)
    f.error("work_directory " + printable(dir) + " cannot be made: " + printable(parent) + ": " +
            strerror(errno));
  return false;
}

// A new store has no entries yet: they are looked for only in one that exists.
void check_local_nodes(Findings& f, bool store_exists) {
  std::string error;
  std::optional<std::set<std::string>> ids = read_local_nodes(cfg_local_nodes, error);
  if (!ids) {
    f.error("local_nodes: " + printable(error));
    return;
  }
  // The list is read and its errors reported even when there is no store yet.
  if (!store_exists) return;
  for (const std::string& id : *ids) {
    const std::string entry = cfg_work_directory + "/Node/" + id;
    struct stat st;
    // lstat does not follow links, so a symbolic link to a directory is reported as a missing
    // entry too.
    if (lstat(entry.c_str(), &st) < 0 || !S_ISDIR(st.st_mode))
      f.warning("local node " + id + " has no store entry " + printable(entry));
  }
}

// The daemon's rules: every line ends in a newline and holds at most 254
// characters; empty lines and lines starting with '#' are skipped; any other
// line is one address.
void check_unicast_hosts(Findings& f) {
  const std::string& path = cfg_unicast_hosts;
  OwnedFile in(fopen(path.c_str(), "re"));
  if (in == nullptr) {
    f.error("unicast_hosts: " + printable(path) + ": " + strerror(errno));
    return;
  }
  char line[kLineBuffer];
  while (fgets(line, sizeof(line), in.get()) != nullptr) {
    char* nl = strchr(line, '\n');
    // fgets stores at most 255 characters, so a line of 254 fits together with its newline. One
    // character more leaves the newline unread, and the line is malformed, just like a last line
    // without a newline.
    if (nl == nullptr) {
      f.error("unicast_hosts: malformed file " + printable(path));
      break;
    }
    *nl = '\0';
    if (line[0] == '\0' || line[0] == '#') continue;
    struct in_addr addr;
    if (!parse_address(line, &addr)) {
      f.error("unicast_hosts: malformed unicast address `" + printable(line) + "' in " +
              printable(path));
      break;
    }
  }
  // fgets returns null both at the end of the file and on a read error; ferror tells them apart.
  if (ferror(in.get())) f.error("unicast_hosts: error reading " + printable(path));
}

void check_fence_program(Findings& f) {
  std::string problem = fence_program_unusable(cfg_fence_check.c_str());
  if (!problem.empty())
    f.warning("fence_check " + printable(cfg_fence_check) + " is not executable: " + problem);
}

void check_key_file(Findings& f) {
  // With authentication off the key file is not opened, so a missing one goes unreported.
  if (cfg_auth_mode == kAuthModeOff) return;
  AuthKeyring ring;
  std::string error;
  if (auth_keyfile_load(cfg_auth_key_file, &ring, error) < 0)
    f.error("auth_key_file: " + printable(error));
}

}  // namespace

std::vector<Finding> check_configuration() {
  Findings f;
  check_trailing_texts(f);
  check_interface(f);
  // Only the setting of the mode in use is checked; a bad value left in the other one gives no
  // finding.
  if (!cfg_unicast_mode) check_multicast_groups(f);
  bool ctrl_ok = check_ctrl_address(f);
  check_ports(f, ctrl_ok);
  bool store_exists = check_work_directory(f);
  check_local_nodes(f, store_exists);
  if (cfg_unicast_mode) check_unicast_hosts(f);
  check_fence_program(f);
  check_key_file(f);
  return f.list;
}

int findings_status(const std::vector<Finding>& findings) {
  int status = 0;
  // Keeps the worst so far: warning, error, warning gives 1, 2, 2.
  for (const Finding& finding : findings) status = std::max(status, finding.error ? 2 : 1);
  return status;
}

}  // namespace pellctl
