// Module set-up and tear-down, signals, timers and the select loop.

#include <sys/select.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "auth.hpp"
#include "config.hpp"
#include "controller.hpp"
#include "controller_internal.hpp"
#include "invariant.hpp"
#include "io.hpp"
#include "metrics.hpp"
#include "syslog.hpp"

// Runs the daemon: signal handlers set flags, and one loop acts on them and does all the work in
// turn. controller_module_setup installs the handlers and starts the timers, so it comes before
// controller_thread_loop, and the teardown comes after. Each pass checks the flags, waits in
// select for at most a second, runs the timers, then takes one datagram and serves the control
// port. The set of watched descriptors lives across passes and is rebuilt by update_fds whenever a
// connection or the listener comes or goes.
volatile sig_atomic_t do_exit = 0;
volatile sig_atomic_t do_reload = 1;    // the first pass loads the peer lists
volatile sig_atomic_t force_pings = 1;  // and sends pings
// Replaced as a whole on a reload at the top of a pass, so no pointer to a Node may be kept from
// one pass to the next.
NodeList local_nodes;
HostList unicast_hosts;
// Filled once in loop_setup; a SIGHUP does not read the groups again.
HostList multicast_groups;

namespace {

int controller_module_initialized = 0;
// Seconds on the monotonic clock.
int64_t ping_ts, heartbeat_ts, stats_ts;

// The handlers do no more than store a flag, which is allowed at any point the signal may
// interrupt.
void sigint(int) { do_exit = 1; }
void sighup(int) { do_reload = 1; }
void sigusr1(int) { force_pings = 1; }

// No SA_RESTART: a signal must interrupt the waiting select.
void install(int sig, void (*handler)(int)) {
  struct sigaction sa = {};
  sa.sa_handler = handler;
  PELLD_ASSERT(sigemptyset(&sa.sa_mask) == 0);
  sa.sa_flags = 0;
  PELLD_ASSERT(sigaction(sig, &sa, nullptr) == 0);
}

int64_t now_s() { return monotonic_ms() / 1000; }

bool due(int64_t last, int interval) { return interval_due(last, interval, now_s()); }

// Sockets and buffer of one run of the loop, released on every path: the
// tree, then the connections, then the listening socket, then the datagram
// socket (members go in reverse order).
struct LoopResources {
  std::unique_ptr<unsigned char[]> buf;
  OwnedFd so;
  OwnedFd ctrlso;
  CtrlConnList ccl;
  VDiskTree vdt;

  ~LoopResources() {
    vdt.clear();
    CtrlConnListFlush(&ccl);
  }
};

// After the line of a set-up step that failed: the setting it came from and
// its value, `where` for what the daemon tried with it.
int setting_failed(const char* key, const std::string& value, const std::string& where = "") {
  return log_setting_failed(LogTo::kLog, "controller_thread_loop", key, value, where);
}

std::string port_text(int port) { return std::to_string(port); }

int loop_setup(LoopResources& r, fd_set* fds, int* nfds) {
  r.buf.reset(new unsigned char[kMsgBufSize]);
  struct sockaddr_in if_addr = {};
  if (get_interface_addr(cfg_bind_interface.c_str(), &if_addr) < 0)
    return setting_failed("bind_interface", cfg_bind_interface);
  local_node_guard_start(if_addr.sin_addr);
  struct sockaddr_in bind_addr = {};
  bind_addr.sin_family = AF_INET;
  bind_addr.sin_port = htons(static_cast<uint16_t>(cfg_bind_port));
  bind_addr.sin_addr.s_addr = htonl(INADDR_ANY);
  r.so.reset(open_socket(&bind_addr, cfg_recv_buffer_kb));
  if (!r.so.valid())
    return setting_failed("bind_port", port_text(cfg_bind_port),
                          " (UDP 0.0.0.0:" + port_text(cfg_bind_port) + ")");
  kernel_drops_start(socket_buffer_size(r.so.get(), SO_RCVBUF));
  r.ctrlso.reset(tcp_listen(cfg_ctrl_address.c_str(), cfg_ctrl_port, 0));
  if (!r.ctrlso.valid())
    return setting_failed("ctrl_port", port_text(cfg_ctrl_port),
                          " (TCP " + log_printable(cfg_ctrl_address) + ":" +
                              port_text(cfg_ctrl_port) + ", ctrl_address)");
  if (fd_blocking(r.ctrlso.get(), 0) < 0) return -1;
  if (!cfg_unicast_mode) {
    if (parse_mcast_groups() < 0) return setting_failed("multicast_address", cfg_multicast_address);
    if (multicast_groups.empty()) {
      log_error_as("controller_thread_loop", "Multicast groups missing");
      return setting_failed("multicast_address", cfg_multicast_address);
    }
    if (set_mcast_socket(r.so.get(), &if_addr) < 0)
      return setting_failed("bind_interface", cfg_bind_interface);
    if (join_mcast_groups(r.so.get(), &if_addr) < 0)
      return setting_failed(
          "multicast_address", cfg_multicast_address,
          " (joined on bind_interface " + log_printable(cfg_bind_interface) + ")");
  }
  update_fds(fds, nfds, r.so.get(), r.ctrlso.get(), &r.ccl);
  return 0;
}

void run_timers(unsigned char* buf, int so) {
  node_silence_tick(monotonic_ms());
  if (due(stats_ts, cfg_stats_interval)) {
    stats();
    stats_ts = now_s();
  }
  if (force_pings || due(ping_ts, cfg_ping_interval)) {
    // Cleared first: a SIGUSR1 that comes while we send asks for one more round.
    force_pings = 0;
    send_pings(buf, kMsgBufSize, so);
    ping_ts = now_s();
    note_ping_round();
  }
  if (due(heartbeat_ts, cfg_heartbeat_interval)) {
    send_heartbeats(buf, kMsgBufSize, so);
    heartbeat_ts = now_s();
  }
  metrics_file_tick();
}

// The listening socket and the open connections: accepting, resting the
// listener after descriptors ran out, closing idle connections.
struct CtrlPort {
  int64_t resume_ms = -1;  // while >= 0 the listener is out of the watch set

  // Gives -1 while the listener rests, which update_fds leaves out of the set.
  int listener(int ctrlso) const { return resume_ms >= 0 ? -1 : ctrlso; }

  void serve(LoopResources& r, const fd_set& ready, fd_set* fds, int* nfds) {
    int64_t now = monotonic_ms();
    bool rebuild = handle_ctrl_conns(&r.ccl, &ready, r.buf.get(), r.so.get(), now);
    if (resume_ms < 0 && FD_ISSET(r.ctrlso.get(), &ready)) {
      Accepted a = accept_ctrl_conn(&r.ccl, r.ctrlso.get(), now);
      if (a == Accepted::kExhausted) resume_ms = now + kCtrlAcceptPauseMs;
      rebuild = rebuild || a != Accepted::kNone;
    }
    if (rebuild) update_fds(fds, nfds, r.so.get(), listener(r.ctrlso.get()), &r.ccl);
  }

  // Every pass, whatever select reported.
  void tick(LoopResources& r, fd_set* fds, int* nfds) {
    int64_t now = monotonic_ms();
    bool rebuild = close_idle_ctrl_conns(&r.ccl, now);
    if (resume_ms >= 0 && now >= resume_ms) {
      resume_ms = -1;
      rebuild = true;
    }
    if (rebuild) update_fds(fds, nfds, r.so.get(), listener(r.ctrlso.get()), &r.ccl);
  }
};

}  // namespace

void update_fds(fd_set* fds, int* nfdsp, int so, int ctrlso, const CtrlConnList* cclp) {
  FD_ZERO(fds);
  int top = -1;
  for (int fd : {so, ctrlso}) {
    if (fd < 0) continue;
    FD_SET(fd, fds);
    top = std::max(top, fd);
  }
  for (const CtrlConn& conn : *cclp) {
    FD_SET(conn.so.get(), fds);
    top = std::max(top, conn.so.get());
  }
  *nfdsp = top + 1;
}

int controller_module_setup() {
  PELLD_ASSERT(!controller_module_initialized);
  local_nodes.clear();
  local_members_set({});
  unicast_hosts.clear();
  multicast_groups.clear();
  install(SIGPIPE, SIG_IGN);
  install(SIGINT, sigint);
  install(SIGTERM, sigint);
  install(SIGHUP, sighup);
  install(SIGUSR1, sigusr1);
  Quorumgate_stop_flag(&do_exit);
  for (int i = 0; i < kStatsRx; i++) stats_rx_long[i] = stats_rx_short[i] = 0;
  metrics_counters_start();
  metrics_file_start();
  node_events_reset();
  int64_t now = now_s();
  ping_ts = now;
  heartbeat_ts = now + 3;
  stats_ts = now + 7;
  controller_module_initialized = 1;
  return 0;
}

void controller_module_teardown() {
  PELLD_ASSERT(controller_module_initialized);
  log_notice("Starting shutdown sequence...");
  multicast_groups.clear();
  unicast_hosts.clear();
  local_nodes.clear();
  local_members_set({});
  controller_module_initialized = 0;
  log_notice("Shutdown sequence finished!");
}

int controller_thread_loop() {
  LoopResources r;
  fd_set fds;
  int nfds = 0;
  if (loop_setup(r, &fds, &nfds) < 0) return -1;
  unsigned char* buf = r.buf.get();
  CtrlPort ctrl;

  for (;;) {
    if (do_exit) {
      metrics_file_write();
      log_notice("Exit...");
      return 0;
    }
    if (do_reload) {
      // Cleared first: a SIGHUP that comes while we reload asks for one more.
      do_reload = 0;
      load_local_nodes();
      dump_local_nodes();
      load_unicast_hosts();
      dump_unicast_hosts();
      auth_reload_keys();
      fence_program_check();
    }

    fd_set ready = fds;
    struct timeval timeout = {1, 0};
    int nready = select(nfds, &ready, nullptr, nullptr, &timeout);
    if (nready < 0) {
      if (errno != EINTR) log_error("select(): %s", strerror(errno));
      continue;
    }

    run_timers(buf, r.so.get());
    ctrl.tick(r, &fds, &nfds);

    if (nready == 0) {
      log_debug("Waiting...");
      continue;
    }
    // One datagram a pass, whatever becomes of it, then the control port: a
    // flood of datagrams that are dropped must not keep a command waiting.
    if (FD_ISSET(r.so.get(), &ready) &&
        handle_datagram(buf, r.so.get(), &r.vdt) == Received::kFailed) {
      // A broken socket would spin the loop: end it so a supervisor restarts us.
      return -1;
    }
    ctrl.serve(r, ready, &fds, &nfds);
  }
}
