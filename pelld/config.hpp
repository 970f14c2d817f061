#pragma once

#include <cstdio>
#include <string>
#include <vector>

// Command line (set by main before config_module_setup).
extern std::string opt_config;  // -C; default "/velmora/etc/pelld.conf"
extern int opt_debug;           // number of -d options

// Settings: written only while the configuration loads, read everywhere else.
extern std::string cfg_syslog_ident;
extern int cfg_syslog_facility;
extern int cfg_syslog_priority;
extern std::string cfg_pid_file;
extern std::string cfg_work_directory;
extern std::string cfg_local_nodes;
extern int cfg_unicast_mode;
extern std::string cfg_unicast_hosts;
extern std::string cfg_bind_interface;
extern int cfg_bind_port;
extern std::string cfg_ctrl_address;
extern int cfg_ctrl_port;
extern std::string cfg_multicast_address;
extern int cfg_node_lock_timeout_ms;
extern int cfg_datastore_lock_timeout_ms;
extern int cfg_vdisk_lock_timeout_ms;
extern std::string cfg_fence_check;
extern int cfg_ping_interval;
extern int cfg_heartbeat_interval;
extern int cfg_stats_interval;

// Settings added beyond the original set. They are logged on a line of their
// own after the settings line, which other tools parse and so never changes.
enum AuthMode { kAuthModeOff = 0, kAuthModeSign = 1, kAuthModeRequired = 2 };
extern int cfg_auth_mode;  // an AuthMode
extern std::string cfg_auth_key_file;
extern int cfg_auth_window_s;
extern int cfg_auth_skew_s;  // how far ahead a signed message may be stamped
extern int cfg_fence_check_timeout_ms;  // 0: no limit
extern int cfg_ctrl_max_connections;
extern int cfg_recv_buffer_kb;  // 0: the system's default
// "any", or the comma-separated uids whose lock files are honoured.
extern std::string cfg_lock_trusted_uids;

// Whether a lock file owned by `uid` is honoured (lock_trusted_uids).
bool lock_uid_trusted(unsigned uid);
extern std::string cfg_metrics_file;  // empty: no metrics file
extern int cfg_metrics_interval;      // seconds between writes of the metrics file

// "off", "sign" or "required".
const char* auth_mode_name(int mode);

// Compiles the line patterns and puts every default in force.
void config_module_setup();
// Reads opt_config; on any error prints one line on standard error and exits 1.
void config_load();
// Logs the settings in effect: the settings line, then the added settings.
void config_dump();
void config_module_teardown();

// The reading step of config_load, on an open stream: 0 when the whole stream
// applied, else -1 with the error line (ending in a newline) in `error`.
[[nodiscard]] int config_load_stream(FILE* in, std::string& error);
// The error line (ending in a newline) of a configuration file `path` that
// could not be opened, with the errno value `err`.
std::string config_open_error(const std::string& path, int err);

// An integer value with text after its number ("30s", "yes"), taken as the
// number strtol reads from it. config_load_stream records them, for the
// configuration check; the daemon takes the number as always.
struct ConfigTrailingText {
  std::string key;
  std::string value;
  int taken;
};
const std::vector<ConfigTrailingText>& config_trailing_texts();
