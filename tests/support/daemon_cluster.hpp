#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon.hpp"
#include "netns_lan.hpp"

// The daemons of a cluster of hosts for whole-daemon tests, host i's daemon
// running in host i's namespace of a NetnsLan. Every wait reads all the
// daemons' logs meanwhile, so that none blocks on a full pipe while a test
// waits for another, and gives up after kWaitMs.
class DaemonCluster {
 public:
  static constexpr int kWaitMs = 15000;

  // The next host's daemon, not started yet.
  Daemon& add(const Daemon::Options& options);
  int hosts() const { return static_cast<int>(daemons_.size()); }
  Daemon& daemon(int i) { return *daemons_.at(i); }

  // Starts the daemons in host order; false at the first that does not come
  // up (a failure with its log is reported).
  bool start(const NetnsLan& lan);
  // Stops every daemon started; each must exit cleanly.
  void stop();

  void drain_logs();
  // Waits until host i's log holds `text` at or after `from`; its position,
  // or npos when the time ran out (a failure is reported).
  size_t wait_in_log(int i, const std::string& text, size_t from);
  // Waits until `done` holds; false when the time ran out.
  bool wait_until(const std::function<bool()>& done);

  // One round of pings: every host sends its node's DS_PING, AUX_PING and
  // PING at once (SIGUSR1), and every host has applied all that was sent.
  void round();
  // Returns once every host has applied every datagram sent so far: it
  // waits idle for a whole second only with nothing left to receive.
  void settle();

 private:
  std::vector<std::unique_ptr<Daemon>> daemons_;
  int started_ = 0;  // daemons launched, in host order
};
