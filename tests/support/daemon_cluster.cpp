/*
 * Runs one daemon per namespace and keeps a test in step with them through their logs alone. Hosts
 * are added before start(), which launches them in order; round() and settle() note each log's
 * length first and search only beyond it, so an old line cannot end a new wait.
 */
#include "daemon_cluster.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "monotonic_clock.hpp"

Daemon& DaemonCluster::add(const Daemon::Options& options) {
  return *daemons_.emplace_back(std::make_unique<Daemon>(options));
}

bool DaemonCluster::start(const NetnsLan& lan) {
  for (int i = 0; i < hosts(); i++) {
    // Set before the launch, so stop() also covers the host that failed: if host 1 does not come
    // up, started_ is 2.
    started_ = i + 1;
    if (!daemon(i).start(lan.exec_prefix(i))) {
      ADD_FAILURE() << "host " << i << " did not start\n" << daemon(i).log();
      return false;
    }
  }
  return true;
}

void DaemonCluster::stop() {
  for (int i = 0; i < started_; i++)
    EXPECT_EQ(daemon(i).stop(), 0) << "host " << i << "\n" << daemon(i).log();
  started_ = 0;
}

void DaemonCluster::drain_logs() {
  for (int i = 0; i < hosts(); i++) daemon(i).log();
}

size_t DaemonCluster::wait_in_log(int i, const std::string& text, size_t from) {
  for (long deadline = now_ms() + kWaitMs;; usleep(20000)) {
    drain_logs();
    size_t at = daemon(i).log().find(text, from);
    if (at != std::string::npos) return at;
    if (now_ms() > deadline) {
      ADD_FAILURE() << "host " << i << " never logged " << text << "\n" << daemon(i).log();
      return std::string::npos;
    }
  }
}

bool DaemonCluster::wait_until(const std::function<bool()>& done) {
  for (long deadline = now_ms() + kWaitMs; !done(); usleep(50000)) {
    drain_logs();
    if (now_ms() > deadline) return false;
  }
  return true;
}

void DaemonCluster::round() {
  std::vector<size_t> from(hosts());
  // All offsets are taken before the first signal, because one host's pings can make the others
  // log before their own turn.
  for (int i = 0; i < hosts(); i++) from[i] = daemon(i).log().size();
  for (int i = 0; i < hosts(); i++) daemon(i).process().signal(SIGUSR1);
  // A pass that sent the pings ends before its host next waits idle.
  for (int i = 0; i < hosts(); i++) {
    size_t sent = wait_in_log(i, "Send PING ", from[i]);
    // Searching from the ping line skips a "Waiting..." logged between the signal and the pass
    // that handled it.
    if (sent != std::string::npos) wait_in_log(i, "Waiting...", sent);
  }
  settle();
}

void DaemonCluster::settle() {
  std::vector<size_t> from(hosts());
  for (int i = 0; i < hosts(); i++) from[i] = daemon(i).log().size();
  for (int i = 0; i < hosts(); i++) wait_in_log(i, "Waiting...", from[i]);
}
