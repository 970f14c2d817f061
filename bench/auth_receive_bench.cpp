// The cost of message authentication on the receive path: the same PINGs
// applied to a store with auth_mode off and with required, plus the cost of
// signing them, in one run. Prints medians over rounds and the ratio.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "auth.hpp"
#include "config.hpp"
#include "controller/controller_internal.hpp"
#include "misc.hpp"
#include "syslog.hpp"
#include "wire_message.hpp"

namespace {

// Sizes the PING and is printed in the report, so the two agree.
constexpr int kVDisks = 8;

// Seconds times 1e6 plus nanoseconds over 1e3: 2 s and 500 ns give 2000000.5. The monotonic clock
// keeps differences right when the wall clock is set.
double now_us() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// Sorts its own copy, so the caller's samples keep their order. An even count gives the upper of
// the two middle values; 15 rounds give the sorted element 7. The vector must hold at least one
// value.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The port stays zero for bind, so the kernel picks a free one and getsockname reads it back into
// `bound`.
int udp_socket(struct sockaddr_in* bound) {
  int so = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  if (so < 0 || bind(so, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0 ||
      getsockname(so, reinterpret_cast<sockaddr*>(&sa), &len) < 0) {
    perror("udp socket");
    exit(1);
  }
  *bound = sa;
  return so;
}

// A node in a datastore with kVDisks vdisks of two members and a frontend.
struct Workload {
  uint32_t node;
  WireMessage ds_ping;
  WireMessage ping;
  // The pid in the names keeps runs at the same time apart: pid 1234 gives bd1234 and bv1234-0 to
  // bv1234-7.
  explicit Workload(uint32_t id)
      : node(id), ds_ping(make_hdr(id), DS_PING), ping(make_hdr(id), PING) {
    std::string tag = std::to_string(getpid());
    ds_ping.record(make_dse("bd" + tag));
    for (int k = 0; k < kVDisks; k++)
      ping.vdisk_group(make_vde("bv" + tag + "-" + std::to_string(k)), {id, id + 1},
                       {addr_number("10.0.0.9")});
  }
};

struct Rig {
  int rx = -1, tx = -1;
  struct sockaddr_in rx_addr = {};
  std::vector<unsigned char> buf = std::vector<unsigned char>(kMsgBufSize);
  VDiskTree vdt;

  // Sends `len` bytes of `msg` and applies them; the time handle_datagram took.
  double apply(const unsigned char* msg, size_t len) {
    if (sendto(tx, msg, len, 0, reinterpret_cast<sockaddr*>(&rx_addr), sizeof(rx_addr)) !=
        static_cast<ssize_t>(len)) {
      perror("sendto");
      exit(1);
    }
    // The clock starts once sendto has returned, so the send is not in the result.
    double t0 = now_us();
    // Any other outcome ends the run, since a datagram that was not applied would put a
    // meaningless time into the averages.
    if (handle_datagram(buf.data(), rx, &vdt) != Received::kHandled) {
      fprintf(stderr, "auth_receive_bench: datagram not applied\n");
      exit(1);
    }
    return now_us() - t0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? atoi(argv[1]) : 15;
  const int per_round = argc > 2 ? atoi(argv[2]) : 200;
  if (geteuid() != 0) {
    fprintf(stderr, "auth_receive_bench: run as root (the key file must be root's)\n");
    return 2;
  }
  config_module_setup();
  syslog_set_sink([](int, std::string_view) {});
  setlogmask(LOG_UPTO(LOG_NOTICE));
  char dir[] = "/tmp/pelld-authbench-XXXXXX";
  if (mkdtemp(dir) == nullptr || chdir(dir) < 0) {
    perror("work directory");
    return 1;
  }
  const std::string keys = std::string(dir) + "/keys";
  FILE* f = fopen(keys.c_str(), "we");
  fprintf(f, "1 %s\n", std::string(64, 'c').c_str());
  fclose(f);
  chmod(keys.c_str(), 0600);
  cfg_auth_key_file = keys;
  cfg_auth_mode = kAuthModeRequired;
  cfg_fence_check = "/bin/true";
  std::string error;
  if (auth_load_keys(error) < 0) {
    fprintf(stderr, "auth_receive_bench: %s\n", error.c_str());
    return 1;
  }

  Rig rig;
  struct sockaddr_in tx_addr;
  rig.rx = udp_socket(&rig.rx_addr);
  rig.tx = udp_socket(&tx_addr);
  Workload w(static_cast<uint32_t>(getpid()) * 100u + 1u);
  std::vector<unsigned char> sealed(kMsgBufSize);
  size_t sealed_len = 0;

  // Warm-up: the node, its datastore and vdisks exist from here on.
  cfg_auth_mode = kAuthModeOff;
  rig.apply(w.ds_ping.data(), w.ds_ping.size());
  for (int i = 0; i < 20; i++) rig.apply(w.ping.data(), w.ping.size());

  // The receive path's check alone, on its own replay table.
  AuthKeyring ring;
  AuthKey key;
  key.id = 1;
  key.key.fill(0xcc);
  ring.add(key);
  AuthReplayTable replay;

  std::vector<double> off, required, signing, checking;
  for (int r = 0; r < rounds; r++) {
    double t_off = 0, t_req = 0, t_sign = 0, t_check = 0;
    for (int i = 0; i < per_round; i++) {
      cfg_auth_mode = kAuthModeOff;
      t_off += rig.apply(w.ping.data(), w.ping.size());
      cfg_auth_mode = kAuthModeRequired;
      memcpy(sealed.data(), w.ping.data(), w.ping.size());
      double t0 = now_us();
      if (auth_seal(sealed.data(), w.ping.size(), sealed.size(), &sealed_len) < 0) return 1;
      t_sign += now_us() - t0;
      struct timespec rt;
      clock_gettime(CLOCK_REALTIME, &rt);
      t0 = now_us();
      AuthCheck c = auth_check(ring, replay, sealed.data(), sealed_len,
                               static_cast<uint64_t>(rt.tv_sec) * 1000000u, 60, 5);
      t_check += now_us() - t0;
      if (c.verdict != AuthVerdict::kValid) {
        fprintf(stderr, "auth_receive_bench: own trailer does not check\n");
        return 1;
      }
      t_req += rig.apply(sealed.data(), sealed_len);
    }
    off.push_back(t_off / per_round);
    required.push_back(t_req / per_round);
    signing.push_back(t_sign / per_round);
    checking.push_back(t_check / per_round);
  }
  close(rig.rx);
  close(rig.tx);
  auth_module_teardown();
  rig.vdt.clear();
  if (chdir("/") < 0 || rm_fr(dir) < 0)
    fprintf(stderr, "auth_receive_bench: %s left behind\n", dir);

  const double m_off = median(off), m_req = median(required);
  const double m_sign = median(signing), m_check = median(checking);
  const double cost = m_sign + m_check;
  printf("PING of %d vdisks, %zu bytes (+%zu trailer); %d rounds of %d datagrams per mode\n",
         kVDisks, w.ping.size(), sizeof(AuthTrailer), rounds, per_round);
  printf("apply, auth_mode off:      %9.2f us per datagram (median)\n", m_off);
  printf("apply, auth_mode required: %9.2f us per datagram (median, check included): %+.2f%%\n",
         m_req, 100.0 * (m_req - m_off) / m_off);
  printf("sign:                      %9.2f us per datagram (median)\n", m_sign);
  printf("check:                     %9.2f us per datagram (median)\n", m_check);
  printf("signing and checking:      %9.2f us = %.3f%% of the apply time (limit 2%%)\n", cost,
         100.0 * cost / m_off);
  return 100.0 * cost / m_off < 2.0 ? 0 : 1;
}
