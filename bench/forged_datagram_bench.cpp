// The cost a forged datagram puts on the daemon's loop, for two builds of the
// daemon side by side in one run: the daemon's own time on the CPU (from
// /proc/<pid>/schedstat) per datagram, for each kind of datagram, median over
// rounds that alternate between the builds. Each round starts a fresh daemon
// on loopback, fills its tables with the kind's datagrams, then measures
// bursts that fit the receive buffer, each waited out until the socket's
// queue is empty, so that the kernel drops none.
// Usage: forged_datagram_bench <base pelld> <this pelld> [rounds] [small datagrams per round]
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "auth.hpp"
#include "ports.hpp"
#include "process.hpp"
#include "temp_dir.hpp"
#include "wire_message.hpp"

namespace {

constexpr size_t kMaxUdpPayload = 65507;
constexpr uint8_t kUnknownType = 99;

struct Kind {
  const char* name;
  bool required;   // auth_mode required (else off)
  bool fresh_ids;  // a node id never seen before in every datagram
  bool large;      // 64 KiB rather than a header's worth
  bool good_tag;   // signed with the daemon's key (a key holder's), freshly stamped
};

const Kind kKinds[] = {
    {"bad tag, small", true, false, false, false},
    {"bad tag, 64 KiB", true, false, true, false},
    {"unknown type, one node id", false, false, false, false},
    {"unknown type, fresh node ids", false, true, false, false},
    {"signed unknown type, one id", true, false, false, true},
    {"signed unknown type, fresh ids", true, true, false, true},
};
// Rows of one node id and of fresh ones, compared.
struct OneAndFresh {
  const char* name;
  size_t one, fresh;
};
constexpr OneAndFresh kOneAndFresh[] = {{"fresh / one id, unsigned", 2, 3},
                                        {"fresh / one id, signed", 4, 5}};

AuthKey daemon_key() {
  AuthKey k;
  k.id = 2;
  k.key.fill(0xcc);
  return k;
}

void fail(const std::string& what) {
  fprintf(stderr, "forged_datagram_bench: %s\n", what.c_str());
  exit(1);
}

// A datagram of the kind; a bad tag is the daemon's key id with another
// secret, so that the tag is computed and fails. A good tag is made anew
// for every datagram sent.
std::vector<unsigned char> datagram(const Kind& k) {
  const bool heartbeat = k.required && !k.good_tag;
  WireMessage msg(make_hdr(7), heartbeat ? uint8_t{HEARTBEAT} : kUnknownType);
  if (k.large) msg.zeros(kMaxUdpPayload - msg.size() - sizeof(AuthTrailer));
  std::vector<unsigned char> d(msg.bytes());
  if (!k.required) return d;
  AuthKey wrong = daemon_key();
  wrong.key.fill(0x77);
  d.resize(d.size() + sizeof(AuthTrailer));
  size_t len = 0;
  if (auth_sign(wrong, 1, d.data(), msg.size(), d.size(), &len) < 0) fail("auth_sign");
  return d;
}

// Nanoseconds the process has spent on a CPU.
uint64_t cpu_ns(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  uint64_t ns = 0;
  if (!(in >> ns)) fail("cannot read /proc/" + std::to_string(pid) + "/schedstat");
  return ns;
}

// The receive queue and drop count of the UDP socket bound to `port`.
struct UdpQueue {
  unsigned long queued = 0, drops = 0;
};
UdpQueue udp_queue(int port) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);
  char local[64], remote[64], queues[64];
  while (std::getline(in, line)) {
    unsigned slot, state;
    if (sscanf(line.c_str(), "%u: %63s %63s %x %63s", &slot, local, remote, &state, queues) != 5)
      continue;
    const char* colon = strchr(local, ':');
    if (colon == nullptr || strtol(colon + 1, nullptr, 16) != port) continue;
    UdpQueue q;
    q.queued = strtoul(strchr(queues, ':') + 1, nullptr, 16);
    q.drops = strtoul(line.substr(line.find_last_of(' ') + 1).c_str(), nullptr, 10);
    return q;
  }
  fail("no UDP socket on port " + std::to_string(port));
  return {};
}

// One daemon of a build with its own directory, on loopback in unicast mode
// with 127.0.0.1 as its only peer and no local node.
class Daemon {
 public:
  Daemon(const std::string& binary, const Kind& k) : port_(kernel_port(SOCK_DGRAM)) {
    write_file(dir_ / "local_nodes", "");
    write_file(dir_ / "unicast_hosts", "127.0.0.1\n");
    write_file(dir_ / "keys", "2 " + std::string(64, 'c') + "\n");
    chmod((dir_ / "keys").c_str(), 0600);
    write_file(dir_ / "pelld.conf",
               "work_directory = " + (dir_ / "db") + "\npid_file = " + (dir_ / "pelld.pid") +
                   "\nlocal_nodes = " + (dir_ / "local_nodes") + "\nunicast_hosts = " +
                   (dir_ / "unicast_hosts") + "\nunicast_mode = 1\nbind_interface = lo" +
                   "\nbind_port = " + std::to_string(port_) +
                   "\nctrl_port = " + std::to_string(kernel_port(SOCK_STREAM)) +
                   "\nfence_check = /bin/true\nping_interval = 3600\nstats_interval = 3600"
                   "\nsyslog_priority = info\nauth_key_file = " +
                   (dir_ / "keys") + "\nauth_mode = " + (k.required ? "required" : "off") + "\n");
    process_ = std::make_unique<Background>(
        std::vector<std::string>{binary, "-d", "-C", dir_ / "pelld.conf"});
    // Datagrams sent from here on wait in the socket for the loop.
    if (!process_->wait_for("BIND UDP", 15000)) fail(binary + " did not start");
  }
  ~Daemon() {
    process_->signal(SIGTERM);
    process_->wait_exit(15000);
  }
  int port() const { return port_; }
  pid_t pid() const { return process_->pid(); }
  const std::string& log() { return process_->err(); }

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<Background> process_;
};

class Sender {
 public:
  Sender() : so_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    if (so_ < 0) fail("socket");
  }
  ~Sender() { close(so_); }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Sends `n` copies (with a fresh node id each, and signed anew, when the
  // kind asks) and waits until the daemon has taken them all.
  void burst(const Daemon& d, std::vector<unsigned char>& msg, int n, const Kind& k) {
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(d.port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < n; i++) {
      if (k.fresh_ids) {
        next_id_++;
        memcpy(msg.data() + offsetof(Hdr, uid), &next_id_, sizeof(next_id_));
      }
      if (k.good_tag) sign(msg);
      if (sendto(so_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) !=
          static_cast<ssize_t>(msg.size()))
        fail(std::string("sendto: ") + strerror(errno));
    }
    while (udp_queue(d.port()).queued != 0) usleep(200);
    usleep(2000);  // the last one taken off the queue is handled too
  }

 private:
  // A rising stamp of the real-time clock, as a sender makes them.
  void sign(std::vector<unsigned char>& msg) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const uint64_t now =
        static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
    stamp_ = now > stamp_ ? now : stamp_ + 1;
    size_t len = 0;
    if (auth_sign(key_, stamp_, msg.data(), msg.size() - sizeof(AuthTrailer), msg.size(), &len) < 0)
      fail("auth_sign");
  }

  int so_;
  uint32_t next_id_ = 1'000'000;
  uint64_t stamp_ = 0;
  AuthKey key_ = daemon_key();
};

// Microseconds of the daemon's CPU time per datagram, over `count` of them
// after the tables were filled.
double round_cost(const std::string& binary, const Kind& k, int count) {
  Daemon d(binary, k);
  Sender s;
  std::vector<unsigned char> msg = datagram(k);
  const int per_burst = k.large ? 16 : 256;
  // Every node table full (4096 nodes) before anything is measured.
  for (int sent = 0; sent < 4200; sent += per_burst) s.burst(d, msg, per_burst, k);
  const unsigned long drops = udp_queue(d.port()).drops;
  const uint64_t start = cpu_ns(d.pid());
  for (int sent = 0; sent < count; sent += per_burst) s.burst(d, msg, per_burst, k);
  const uint64_t used = cpu_ns(d.pid()) - start;
  if (udp_queue(d.port()).drops != drops) fail("the kernel dropped datagrams: results void");
  if (k.good_tag && d.log().find("AUTH: dropped") != std::string::npos)
    fail("signed datagrams were dropped: results void");
  return static_cast<double>(used) / 1000.0 / count;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "Usage: %s <base pelld> <this pelld> [rounds] [datagrams per round]\n",
            argv[0]);
    return 2;
  }
  if (geteuid() != 0) fail("run as root (the key file must be root's)");
  const std::string builds[2] = {argv[1], argv[2]};
  const int rounds = argc > 3 ? atoi(argv[3]) : 5;
  const int small = argc > 4 ? atoi(argv[4]) : 20000;
  printf(
      "daemon CPU time per forged datagram, median of %d rounds (%d small or %d 64 KiB "
      "datagrams each)\n",
      rounds, small, small / 20);
  printf("%-30s %10s %10s %10s\n", "kind", "base us", "this us", "this/base");
  double cost[2][std::size(kKinds)] = {};
  for (size_t k = 0; k < std::size(kKinds); k++) {
    std::vector<double> runs[2];
    for (int r = 0; r < rounds; r++)
      for (int b = 0; b < 2; b++)
        runs[b].push_back(round_cost(builds[b], kKinds[k], kKinds[k].large ? small / 20 : small));
    for (int b = 0; b < 2; b++) cost[b][k] = median(runs[b]);
    printf("%-30s %10.2f %10.2f %10.2f\n", kKinds[k].name, cost[0][k], cost[1][k],
           cost[1][k] / cost[0][k]);
  }
  bool within = true;
  for (const OneAndFresh& r : kOneAndFresh) {
    const double ratio[2] = {cost[0][r.fresh] / cost[0][r.one], cost[1][r.fresh] / cost[1][r.one]};
    printf("%-30s %10.2f %10.2f %10s\n", r.name, ratio[0], ratio[1], "(goal <= 3)");
    within = within && ratio[1] <= 3.0;
  }
  return within ? 0 : 1;
}
