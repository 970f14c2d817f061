// The system's facility and priority name tables. The header defines them
// with string literals in non-const slots, which C++ only warns about.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wwrite-strings"
#include <cstddef>
#define SYSLOG_NAMES
#include <syslog.h>
#pragma GCC diagnostic pop

#include <regex.h>
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "config.hpp"
#include "invariant.hpp"
#include "owned_fd.hpp"
#include "syslog.hpp"
#include "version.hpp"

// Reads key = value lines into the cfg_ globals. Set-up compiles the line patterns and puts the
// defaults in force; a load then takes the stream line by line, splits each line with the
// patterns, finds its key in a table and stores the converted value through the pointer in that
// row. The first error ends the load: config_load_stream hands it back as text, while config_load
// prints it and exits. Set-up must come before a load or a dump, and teardown before another
// set-up.
std::string opt_config = "/velmora/etc/pelld.conf";
int opt_debug = 0;

// Strings are empty and numbers zero until set_defaults runs, so nothing here is usable before
// config_module_setup.
std::string cfg_syslog_ident;
int cfg_syslog_facility;
int cfg_syslog_priority;
std::string cfg_pid_file;
std::string cfg_work_directory;
std::string cfg_local_nodes;
int cfg_unicast_mode;
std::string cfg_unicast_hosts;
std::string cfg_bind_interface;
int cfg_bind_port;
std::string cfg_ctrl_address;
int cfg_ctrl_port;
std::string cfg_multicast_address;
int cfg_node_lock_timeout_ms;
int cfg_datastore_lock_timeout_ms;
int cfg_vdisk_lock_timeout_ms;
std::string cfg_fence_check;
int cfg_ping_interval;
int cfg_heartbeat_interval;
int cfg_stats_interval;
int cfg_auth_mode;
std::string cfg_auth_key_file;
int cfg_auth_window_s;
int cfg_auth_skew_s;
int cfg_fence_check_timeout_ms;
int cfg_ctrl_max_connections;
int cfg_recv_buffer_kb;
std::string cfg_lock_trusted_uids;
std::string cfg_metrics_file;
int cfg_metrics_interval;

namespace {

int config_module_initialized = 0;

// The # or ; must be the first character of the line. An indented "  # note" is not a comment and
// fails as a broken line.
const char* const patt_comment = "^(#|;)|^[[:blank:]]*$";
// An unquoted value is one run of visible characters, so "a = b # c" does not match: text after
// the value breaks the line.
const char* const patt_keyval =
    "^[[:blank:]]*([[:alnum:]_.]+)[[:blank:]]*=[[:blank:]]*([[:graph:]]+)[[:blank:]]*$";
// Quotes allow spaces and an empty value. The match runs to the last quote, so "a"b" between the
// outer quotes yields a"b.
const char* const patt_quoted =
    "^[[:blank:]]*([[:alnum:]_.]+)[[:blank:]]*=[[:blank:]]*\"([[:print:]]*)\"[[:blank:]]*$";

regex_t preg_comment;
regex_t preg_keyval;
regex_t preg_quoted;

// A line holds at most this many characters before its newline.
constexpr size_t kMaxLine = 1022;
// Compared with the string's size, without a terminator: 15 characters pass, 16 are refused.
constexpr size_t kMaxInterface = 15;

enum class Kind { kString, kInt, kFacility, kPriority, kAuthMode, kUidList };

// Root only: the daemon and the components that share the store run as root.
// (A std::string, not a literal: g++ 12 warns wrongly on a one-character one.)
const std::string kDefaultTrustedUids(1, '0');

// lock_trusted_uids parsed: every uid, or the listed ones.
bool trusted_any = false;
// Must be changed together with trusted_any and cfg_lock_trusted_uids, which hold the same setting
// in other forms.
std::vector<unsigned> trusted_uids = {0};

// The index is the stored AuthMode value, so the order must follow the enum: "sign" is at 1, as is
// kAuthModeSign.
const char* const kAuthModeNames[] = {"off", "sign", "required"};

// One row per key. Kinds kString and kUidList store through text, the others through number; the
// pointer a kind does not use is null, so a row with the wrong one would crash when applied.
struct Setting {
  const char* key;
  Kind kind;
  std::string* text;
  int* number;
  // A number's range; a string's length when max is not 0.
  long min;
  long max;
  // Whether the log is set up again once the value is in force.
  bool sets_up_log = false;
};

// A new key needs a row here, a value in set_defaults and an item in config_dump; a string also
// belongs in the teardown list. Each max of a kInt row must fit an int, because the value is
// narrowed after the range check.
const Setting kSettings[] = {
    {"syslog_ident", Kind::kString, &cfg_syslog_ident, nullptr, 0, 0, true},
    {"syslog_facility", Kind::kFacility, nullptr, &cfg_syslog_facility, 0, 0, true},
    {"syslog_priority", Kind::kPriority, nullptr, &cfg_syslog_priority, 0, 0, true},
    {"pid_file", Kind::kString, &cfg_pid_file, nullptr, 0, 0},
    {"work_directory", Kind::kString, &cfg_work_directory, nullptr, 0, 0},
    {"local_nodes", Kind::kString, &cfg_local_nodes, nullptr, 0, 0},
    {"unicast_mode", Kind::kInt, nullptr, &cfg_unicast_mode, 0, INT_MAX},
    {"unicast_hosts", Kind::kString, &cfg_unicast_hosts, nullptr, 0, 0},
    {"bind_interface", Kind::kString, &cfg_bind_interface, nullptr, 0, kMaxInterface},
    {"bind_port", Kind::kInt, nullptr, &cfg_bind_port, 1, 65535},
    {"ctrl_address", Kind::kString, &cfg_ctrl_address, nullptr, 0, 0},
    {"ctrl_port", Kind::kInt, nullptr, &cfg_ctrl_port, 1, 65535},
    {"multicast_address", Kind::kString, &cfg_multicast_address, nullptr, 0, 0},
    {"node_lock_timeout_ms", Kind::kInt, nullptr, &cfg_node_lock_timeout_ms, 0, 60000},
    {"datastore_lock_timeout_ms", Kind::kInt, nullptr, &cfg_datastore_lock_timeout_ms, 0, 60000},
    {"vdisk_lock_timeout_ms", Kind::kInt, nullptr, &cfg_vdisk_lock_timeout_ms, 0, 60000},
    {"fence_check", Kind::kString, &cfg_fence_check, nullptr, 0, 0},
    {"ping_interval", Kind::kInt, nullptr, &cfg_ping_interval, 0, 3600},
    {"heartbeat_interval", Kind::kInt, nullptr, &cfg_heartbeat_interval, 0, 3600},
    {"stats_interval", Kind::kInt, nullptr, &cfg_stats_interval, 0, 86400},
    {"auth_mode", Kind::kAuthMode, nullptr, &cfg_auth_mode, 0, 0},
    {"auth_key_file", Kind::kString, &cfg_auth_key_file, nullptr, 0, 0},
    {"auth_window_s", Kind::kInt, nullptr, &cfg_auth_window_s, 1, 3600},
    {"auth_skew_s", Kind::kInt, nullptr, &cfg_auth_skew_s, 1, 3600},
    {"fence_check_timeout_ms", Kind::kInt, nullptr, &cfg_fence_check_timeout_ms, 0, 3600000},
    {"ctrl_max_connections", Kind::kInt, nullptr, &cfg_ctrl_max_connections, 1, 1000},
    {"recv_buffer_kb", Kind::kInt, nullptr, &cfg_recv_buffer_kb, 0, 1048576},
    {"lock_trusted_uids", Kind::kUidList, &cfg_lock_trusted_uids, nullptr, 0, 0},
    {"metrics_file", Kind::kString, &cfg_metrics_file, nullptr, 0, 0},
    {"metrics_interval", Kind::kInt, nullptr, &cfg_metrics_interval, 1, 3600},
};

// Emptied by set-up only, so several loads after one set-up add to the same list.
std::vector<ConfigTrailingText> trailing_texts;

// A key that the configuration leaves out keeps the value given here. These assignments bypass
// apply_setting, so they are not range-checked and do not set up the log.
void set_defaults() {
  cfg_syslog_ident = "pelld";
  cfg_syslog_facility = LOG_DAEMON;
  cfg_syslog_priority = LOG_INFO;
  cfg_pid_file = "/var/run/pelld.pid";
  cfg_work_directory = "/velmora/DB";
  cfg_local_nodes = "/velmora/local_nodes";
  cfg_unicast_mode = 0;
  cfg_unicast_hosts = "/velmora/unicast_hosts";
  cfg_bind_interface = "eth0";
  cfg_bind_port = 8000;
  cfg_ctrl_address = "127.0.0.1";
  cfg_ctrl_port = 31337;
  cfg_multicast_address = "224.123.123.123";
  cfg_node_lock_timeout_ms = 750;
  cfg_datastore_lock_timeout_ms = 750;
  cfg_vdisk_lock_timeout_ms = 750;
  cfg_fence_check = "/usr/quillhub/quorumgate";
  cfg_ping_interval = 90;
  cfg_heartbeat_interval = 30;
  cfg_stats_interval = 60;
  cfg_auth_mode = kAuthModeOff;
  cfg_auth_key_file = "/velmora/etc/pelld.keys";
  cfg_auth_window_s = 60;
  cfg_auth_skew_s = 5;
  cfg_fence_check_timeout_ms = 60000;
  cfg_ctrl_max_connections = 64;
  cfg_recv_buffer_kb = 4096;
  cfg_lock_trusted_uids = kDefaultTrustedUids;
  // The parsed form of kDefaultTrustedUids; the two must agree, since the text is not parsed here.
  trusted_any = false;
  trusted_uids = {0};
  cfg_metrics_file = "";
  cfg_metrics_interval = 15;
}

// "any", or uids (decimal, below 2^32 - 1, which is no uid) separated by single
// commas; false for anything else.
bool parse_uid_list(const std::string& text, bool* any, std::vector<unsigned>* uids) {
  if (strcasecmp(text.c_str(), "any") == 0) {
    *any = true;
    uids->clear();
    return true;
  }
  // Collected in a local first, so that a malformed list leaves the caller's flag and uids as they
  // were.
  std::vector<unsigned> parsed;
  size_t at = 0;
  for (;;) {
    unsigned long long uid = 0;
    size_t digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      uid = uid * 10 + static_cast<unsigned>(text[at++] - '0');
      // Tested after every digit, so uid stays small enough that the next multiplication cannot
      // overflow 64 bits. 4294967294 is accepted, 4294967295 is not.
      if (uid >= 0xffffffffULL) return false;
      digits++;
    }
    // Catches an empty value and a leading, doubled or trailing comma: for "0," the comma is
    // consumed, the loop runs again and finds no digit.
    if (digits == 0) return false;
    parsed.push_back(static_cast<unsigned>(uid));
    if (at == text.size()) break;
    if (text[at++] != ',') return false;
  }
  *any = false;
  *uids = std::move(parsed);
  return true;
}

// Index of `name` among the authentication modes, ignoring case; -1 when none.
int auth_mode_by_name(const char* name) {
  for (int i = 0; i < static_cast<int>(std::size(kAuthModeNames)); i++)
    if (strcasecmp(kAuthModeNames[i], name) == 0) return i;
  return -1;
}

// Failure ends the process, so the matching code can rely on all three patterns being compiled.
void compile_pattern(regex_t* preg, const char* pattern, int flags) {
  int rc = regcomp(preg, pattern, flags);
  if (rc == 0) return;
  char text[1024];
  regerror(rc, preg, text, sizeof(text));
  fprintf(stderr, "regcomp(%s): %s\n", pattern, text);
  exit(1);
}

// The error line of reading the configuration, ended by a newline.
std::string config_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string config_error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string line = log_vformat(LOG_ERR, "config_load", fmt, ap);
  va_end(ap);
  return line + "\n";
}

// Keys match exactly, case included, unlike the names given as values. Null means the key is
// unknown.
const Setting* find_setting(const std::string& key) {
  for (const Setting& s : kSettings)
    if (key == s.key) return &s;
  return nullptr;
}

// First table entry whose name matches, ignoring case; -1 when none does.
int code_by_name(const CODE* table, const char* name) {
  for (const CODE* c = table; c->c_name != nullptr; c++)
    if (strcasecmp(c->c_name, name) == 0) return c->c_val;
  return -1;
}

// Where several names share a code, the first in the table wins, so a dump may show another name
// than the one configured.
const char* name_by_code(const CODE* table, int value) {
  for (const CODE* c = table; c->c_name != nullptr; c++)
    if (c->c_val == value) return c->c_name;
  return "unknown";
}

// Applies one value; returns 0, or -1 with the error line in `error`.
int apply_setting(const Setting& s, const std::string& value, std::string& error) {
  // Each case stores only after its check has passed, so a refused value leaves the earlier one in
  // force. A key given twice takes its last value.
  switch (s.kind) {
    case Kind::kString:
      if (s.max != 0 && (value.size() < static_cast<size_t>(s.min) ||
                         value.size() > static_cast<size_t>(s.max))) {
        error = config_error("Incorrect %s value: `%s'", s.key, value.c_str());
        return -1;
      }
      *s.text = value;
      break;
    case Kind::kInt: {
      // Converted as strtol does; a number that does not fit an int is out of
      // range rather than wrapped into it.
      errno = 0;
      char* end = nullptr;
      long n = strtol(value.c_str(), &end, 10);
      if (n < s.min || n > s.max) {
        error = config_error("Incorrect %s value: %ld", s.key, n);
        return -1;
      }
      *s.number = static_cast<int>(n);
      // The number is kept even so: "30s" gives 30 and is recorded. Text without digits gives 0,
      // which ping_interval accepts and bind_port refuses above. The second test is needed for an
      // empty value, where *end is already the terminator.
      if (*end != '\0' || end == value.c_str())
        trailing_texts.push_back({s.key, value, static_cast<int>(n)});
      break;
    }
    case Kind::kUidList:
      // Writes straight into the list that lock_uid_trusted reads; the text is stored only on
      // success, so both keep describing the same setting.
      if (!parse_uid_list(value, &trusted_any, &trusted_uids)) {
        error = config_error("Incorrect %s value: `%s'", s.key, value.c_str());
        return -1;
      }
      *s.text = value;
      break;
    case Kind::kFacility:
    case Kind::kPriority:
    case Kind::kAuthMode: {
      int code = s.kind == Kind::kAuthMode
                     ? auth_mode_by_name(value.c_str())
                     : code_by_name(s.kind == Kind::kFacility ? facilitynames : prioritynames,
                                    value.c_str());
      // Both lookups return -1 for an unknown name, and no valid code is negative.
      if (code < 0) {
        error = config_error("Incorrect %s value: `%s'", s.key, value.c_str());
        return -1;
      }
      *s.number = code;
      break;
    }
  }
  // Comes after the store so that the log set-up sees the new value. It runs once for each such
  // line, not once per load.
  if (s.sets_up_log) syslog_module_setup();
  return 0;
}

// Needs a group that took part in the match, since an unused one has offset -1. Groups 1 and 2 are
// mandatory in both patterns, so any match sets them.
std::string submatch(const std::string& line, const regmatch_t& m) {
  return line.substr(static_cast<size_t>(m.rm_so), static_cast<size_t>(m.rm_eo - m.rm_so));
}

int apply_line(const std::string& line, std::string& error) {
  if (regexec(&preg_comment, line.c_str(), 0, nullptr, 0) == 0) return 0;
  regmatch_t m[3];
  // The quoted form must be tried first: a quote is a visible character, so the plain pattern
  // would also match k="v" and keep the quotes in the value.
  if (regexec(&preg_quoted, line.c_str(), 3, m, 0) != 0 &&
      regexec(&preg_keyval, line.c_str(), 3, m, 0) != 0) {
    error = config_error("Broken config line `%s'", line.c_str());
    return -1;
  }
  std::string key = submatch(line, m[1]);
  const Setting* s = find_setting(key);
  if (s == nullptr) {
    error = config_error("Unknown config option `%s'", key.c_str());
    return -1;
  }
  return apply_setting(*s, submatch(line, m[2]), error);
}

// Reads one line without its newline. 1 with a line, 0 at the end of the
// stream, -1 on a read error, -2 for a line over kMaxLine characters.
int read_line(FILE* in, std::string& line) {
  line.clear();
  int c;
  while ((c = fgetc(in)) != EOF) {
    if (c == '\n') return 1;
    // Tested after the newline and before storing, so 1022 characters plus a newline pass and a
    // 1023rd character fails. The rest of the line stays unread, and the caller stops there.
    if (line.size() == kMaxLine) return -2;
    line.push_back(static_cast<char>(c));
  }
  // EOF also stands for a read error; a partly read line is then dropped rather than applied.
  if (ferror(in)) return -1;
  // A last line without a newline is still delivered; the following call finds nothing and returns
  // 0.
  return line.empty() ? 0 : 1;
}

}  // namespace

// The flag has to be tested first, because "any" leaves the list empty.
bool lock_uid_trusted(unsigned uid) {
  if (trusted_any) return true;
  for (unsigned trusted : trusted_uids)
    if (trusted == uid) return true;
  return false;
}

const char* auth_mode_name(int mode) {
  PELLD_ASSERT(mode >= 0 && mode < static_cast<int>(std::size(kAuthModeNames)));
  return kAuthModeNames[mode];
}

void config_module_setup() {
  // A second set-up without a teardown would compile over live patterns and leak their memory.
  PELLD_ASSERT(!config_module_initialized);
  // Comments need only a yes or no; the other two patterns must keep their groups, from which key
  // and value are cut.
  compile_pattern(&preg_comment, patt_comment, REG_EXTENDED | REG_NOSUB);
  compile_pattern(&preg_keyval, patt_keyval, REG_EXTENDED);
  compile_pattern(&preg_quoted, patt_quoted, REG_EXTENDED);
  set_defaults();
  trailing_texts.clear();
  config_module_initialized = 1;
}

// The reference stays valid, but the next config_module_setup empties the list behind it.
const std::vector<ConfigTrailingText>& config_trailing_texts() { return trailing_texts; }

std::string config_open_error(const std::string& path, int err) {
  return config_error("fopen(%s): %s", path.c_str(), strerror(err));
}

// Lines before a failing one stay applied; nothing is rolled back. The stream is left open for the
// caller to close.
int config_load_stream(FILE* in, std::string& error) {
  PELLD_ASSERT(config_module_initialized);
  std::string line;
  for (;;) {
    int rc = read_line(in, line);
    if (rc == 0) return 0;
    if (rc == -1) {
      error = config_error("Error reading config");
      return -1;
    }
    if (rc == -2) {
      error = config_error("Config line too long");
      return -1;
    }
    if (apply_line(line, error) < 0) return -1;
  }
}

void config_load() {
  PELLD_ASSERT(config_module_initialized);
  // The "e" sets close-on-exec, so programs the daemon starts do not inherit the descriptor.
  OwnedFile in(fopen(opt_config.c_str(), "re"));
  if (!in) {
    fputs(config_open_error(opt_config, errno).c_str(), stderr);
    exit(1);
  }
  std::string error;
  int rc = config_load_stream(in.get(), error);
  in.reset();
  if (rc < 0) {
    fputs(error.c_str(), stderr);
    exit(1);
  }
}

void config_dump() {
  PELLD_ASSERT(config_module_initialized);
  // Arguments must keep the order and types of the format. Facility and priority are turned back
  // from codes into names.
  log_plain(LOG_INFO,
            "syslog_ident=%s syslog_facility=%s syslog_priority=%s pid_file=%s "
            "work_directory=%s local_nodes=%s unicast_mode=%d unicast_hosts=%s "
            "bind_interface=%s bind_port=%d ctrl_address=%s ctrl_port=%d "
            "multicast_address=%s node_lock_timeout_ms=%d datastore_lock_timeout_ms=%d "
            "vdisk_lock_timeout_ms=%d fence_check=%s ping_interval=%d heartbeat_interval=%d "
            "stats_interval=%d",
            cfg_syslog_ident.c_str(), name_by_code(facilitynames, cfg_syslog_facility),
            name_by_code(prioritynames, cfg_syslog_priority), cfg_pid_file.c_str(),
            cfg_work_directory.c_str(), cfg_local_nodes.c_str(), cfg_unicast_mode,
            cfg_unicast_hosts.c_str(), cfg_bind_interface.c_str(), cfg_bind_port,
            cfg_ctrl_address.c_str(), cfg_ctrl_port, cfg_multicast_address.c_str(),
            cfg_node_lock_timeout_ms, cfg_datastore_lock_timeout_ms, cfg_vdisk_lock_timeout_ms,
            cfg_fence_check.c_str(), cfg_ping_interval, cfg_heartbeat_interval, cfg_stats_interval);
  // auth_mode_name asserts its range, so cfg_auth_mode must hold one of the three modes here.
  log_plain(LOG_INFO,
            "auth_mode=%s auth_key_file=%s auth_window_s=%d auth_skew_s=%d "
            "fence_check_timeout_ms=%d ctrl_max_connections=%d recv_buffer_kb=%d "
            "lock_trusted_uids=%s metrics_file=%s metrics_interval=%d version=%s",
            auth_mode_name(cfg_auth_mode), cfg_auth_key_file.c_str(), cfg_auth_window_s,
            cfg_auth_skew_s, cfg_fence_check_timeout_ms, cfg_ctrl_max_connections,
            cfg_recv_buffer_kb, cfg_lock_trusted_uids.c_str(), cfg_metrics_file.c_str(),
            cfg_metrics_interval, kPelldVersion);
}

void config_module_teardown() {
  PELLD_ASSERT(config_module_initialized);
  // Only the strings are released; numeric settings keep their last values until the next set-up.
  for (std::string* s : {&cfg_metrics_file, &cfg_lock_trusted_uids, &cfg_auth_key_file,
                         &cfg_fence_check, &cfg_multicast_address,
                         &cfg_ctrl_address, &cfg_bind_interface, &cfg_unicast_hosts,
                         &cfg_local_nodes, &cfg_work_directory, &cfg_pid_file, &cfg_syslog_ident}) {
    s->clear();
    // clear() alone keeps the capacity; this asks for the memory back.
    s->shrink_to_fit();
  }
  // lock_uid_trusted does not check for initialization, so after teardown it still answers,
  // honouring uid 0 alone.
  trusted_any = false;
  trusted_uids = {0};
  // regfree needs compiled patterns, which the assertion above ensures; none may be matched again
  // until the next set-up.
  regfree(&preg_quoted);
  regfree(&preg_keyval);
  regfree(&preg_comment);
  config_module_initialized = 0;
}
