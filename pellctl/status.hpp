#pragma once

// pellctl status: whether the local daemon runs, from what a host shows of
// it: its lock on the pid file, its control port, its metrics file.

#include <sys/types.h>

#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace pellctl {

// Exit statuses as init scripts have them.
constexpr int kStatusRunning = 0;
constexpr int kStatusDeadPidFile = 1;  // not running, the pid file remains
constexpr int kStatusNotRunning = 3;
constexpr int kStatusUnknown = 4;  // running, but its metrics file went stale

// A metrics file older than this many metrics intervals means a daemon that
// runs but no longer makes passes of its loop.
constexpr int kStaleIntervals = 3;

// What the daemon's metrics file says, as far as status shows it.
struct DaemonMetrics {
  std::string version;
  std::optional<time_t> start_time;
  std::optional<time_t> last_ping_round;
  std::optional<time_t> written;
  std::optional<int> interval;  // metrics_interval of the daemon that wrote it
  // Main counters by the names status prints, each a sum over its labels.
  std::map<std::string, double> counters;
};

// Reads the daemon's metrics file; nullopt with the reason in `error`.
std::optional<DaemonMetrics> read_daemon_metrics(const std::string& path, std::string& error);

struct DaemonStatus {
  time_t now = 0;  // when the host was looked at
  std::string pid_file;
  bool pid_file_exists = false;
  bool pid_file_held = false;  // some process holds the instance lock beside it
  pid_t pid = 0;               // as written in the file; 0 when none
  std::string ctrl_address;
  int ctrl_port = 0;
  bool ctrl_accepts = false;
  std::string ctrl_error;
  std::string metrics_file;  // empty: metrics_file is not set
  std::optional<DaemonMetrics> metrics;
  std::string metrics_error;  // why there are none
  std::optional<std::set<std::string>> local_nodes;
  std::string local_nodes_error;
};

// Looks at the host with the settings in force (cfg_*).
DaemonStatus probe_daemon();
// Seconds since the daemon last wrote its metrics file, when known.
std::optional<time_t> metrics_age(const DaemonStatus& status);
// Whether a running daemon still makes passes of its loop, by the age of its
// metrics file; nullopt when there is no file to tell by.
std::optional<bool> daemon_responding(const DaemonStatus& status);
int status_exit(const DaemonStatus& status);
std::string status_text(const DaemonStatus& status);
std::string status_json(const DaemonStatus& status);

}  // namespace pellctl
