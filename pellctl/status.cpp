/*
 * Looks at the host once, in probe_daemon, and turns the resulting DaemonStatus into text or JSON.
 * A control port, metrics file or node list that could not be read leaves its reason in the
 * snapshot instead of ending the probe. metrics_age, daemon_responding and status_exit work from
 * that snapshot alone, each building on the one before, so the exit status and both documents
 * agree when made from the same one. The table in counters() steers both the summing of samples
 * while parsing and the order of counters in the text.
 */
#include "status.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "config.hpp"
#include "control.hpp"
#include "display.hpp"
#include "instance_lock.hpp"
#include "linkless_path.hpp"
#include "local_nodes.hpp"
#include "model.hpp"
#include "quiet_fd.hpp"

namespace pellctl {

namespace {

// The counters status prints, from the families of the daemon's file whose
// samples they sum (a label filter, when given, keeps only matching samples).
struct CounterSource {
  // Key in DaemonMetrics::counters as well as the printed name, so it must be unique: two entries
  // sharing it would add into one figure.
  std::string shown;
  // Compared whole with the sample's name; several entries may share a family, as the fence
  // outcomes do.
  std::string family;
  std::string only_label;  // "key=\"value\"" that a sample must carry, or empty
};

// Fence checks by outcome, in the words of the daemon's outcome label.
const char* const kFenceOutcomes[] = {"ok",           "nonzero_exit", "signaled",   "exec_failed",
                                      "start_failed", "timed_out",    "interrupted"};

// Gives each outcome its own counter on the one family: "timed_out" becomes fence_checks_timed_out
// and takes only samples that carry outcome="timed_out".
void add_fence_outcomes(std::vector<CounterSource>& out) {
  for (const std::string label : kFenceOutcomes)
    out.push_back(
        {"fence_checks_" + label, "pelld_fence_checks_total", "outcome=\"" + label + "\""});
}

// Built on the first call and kept for the life of the process. The text report prints in this
// order, while the JSON goes by the sorted keys of DaemonMetrics::counters.
const std::vector<CounterSource>& counters() {
  static const std::vector<CounterSource> list = [] {
    std::vector<CounterSource> out = {
        {"datagrams_received", "pelld_datagrams_received_total", ""},
        {"datagrams_sent", "pelld_datagrams_sent_total", ""},
        {"datagrams_dropped", "pelld_datagrams_dropped_total", ""},
        {"kernel_dropped", "pelld_receive_buffer_dropped_datagrams_total", ""},
    };
    add_fence_outcomes(out);
    out.push_back({"store_write_errors", "pelld_store_write_errors_total", ""});
    out.push_back({"lock_timeouts", "pelld_lock_timeouts_total", ""});
    out.push_back({"control_refused", "pelld_control_connections_refused_total", ""});
    return out;
  }();
  return list;
}

// read_daemon_metrics reuses one of these for the whole file, so parse_sample must set every field
// for a line it accepts.
struct Sample {
  std::string name;
  std::string labels;  // between the braces, as written
  double value = 0;
};

// The most of the daemon's metrics file that is read: it is a few KiB.
constexpr size_t kMetricsFileCap = 1 << 20;

// One sample line of the text format; false for comments and anything else.
bool parse_sample(const std::string& line, Sample& s) {
  if (line.empty() || line[0] == '#') return false;
  size_t brace = line.find('{');
  // The value starts after the last blank, since label values may hold blanks too: in x{a="b c"} 5
  // this finds the one before 5.
  size_t blank = line.rfind(' ');
  if (blank == std::string::npos) return false;
  if (brace != std::string::npos && brace < blank) {
    // Searching backwards from the blank finds the closing brace even when a label value contains
    // one.
    size_t close = line.rfind('}', blank);
    if (close == std::string::npos || close < brace) return false;
    s.name = line.substr(0, brace);
    s.labels = line.substr(brace + 1, close - brace - 1);
  } else {
    s.name = line.substr(0, blank);
    // Without this the labels of an earlier line would stay in the reused sample and could match a
    // filter.
    s.labels.clear();
  }
  char* end = nullptr;
  const std::string number = line.substr(blank + 1);
  s.value = strtod(number.c_str(), &end);
  // The whole rest must be a number: "12x" fails on the leftover x, and an empty text fails
  // because strtod consumed nothing.
  return end != number.c_str() && *end == '\0';
}

// The value of label `key` in a label text written by the daemon.
std::string label_value(const std::string& labels, const std::string& key) {
  // Key and opening quote are searched for together: with the key version, the text version="1.8"
  // gives 1.8. An absent label gives an empty string.
  const std::string start = key + "=\"";
  size_t at = labels.find(start);
  if (at == std::string::npos) return "";
  at += start.size();
  std::string out;
  for (size_t i = at; i < labels.size() && labels[i] != '"'; i++) {
    // A backslash is dropped and the character after it taken as it is, so an escaped quote does
    // not end the value.
    if (labels[i] == '\\' && i + 1 < labels.size()) i++;
    out += labels[i];
  }
  return out;
}

// The daemon's instance lock beside its pid file. A user who may not open it
// (only root may) goes by whether the pid the pid file names is alive.
bool daemon_lock_held(const std::string& pid_file, pid_t pid) {
  switch (instance_lock_probe(pid_file)) {
    case InstanceLock::kHeld:
      return true;
    case InstanceLock::kFree:
      return false;
    case InstanceLock::kUnknown:
      break;
  }
  // Signal 0 only tests for existence, and EPERM means the process is there but may not be
  // signalled. The pid > 0 test matters because kill with 0 or a negative pid addresses process
  // groups.
  return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

// Yields 0 when the file is empty, cannot be read or holds no positive number; the callers take 0
// as no pid. One byte of the zeroed buffer is left unused so that the text stays terminated for
// sscanf.
pid_t pid_in(int fd) {
  char text[16] = {};
  ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
  int pid = 0;
  if (n > 0 && sscanf(text, "%d", &pid) == 1 && pid > 0) return pid;
  return 0;
}

// Falls back to the plain number of seconds when the time has no calendar form, for instance a
// year too large for struct tm.
std::string utc(time_t t) {
  struct tm tm;
  char text[32];
  if (gmtime_r(&t, &tm) == nullptr || strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
    return std::to_string(t);
  return text;
}

std::string utc_or_none(const std::optional<time_t>& t) { return t ? utc(*t) : "none"; }

nlohmann::json time_or_null(const std::optional<time_t>& t) {
  return t ? nlohmann::json(utc(*t)) : nlohmann::json(nullptr);
}

// The set orders ids as text, where "10" comes before "9"; sorting again with node_id_less gives
// both outputs the same order.
std::vector<std::string> ids_in_order(const std::set<std::string>& ids) {
  std::vector<std::string> out(ids.begin(), ids.end());
  std::sort(out.begin(), out.end(), node_id_less);
  return out;
}

// Derived from status_exit so that the word and the exit status cannot contradict each other.
const char* state_of(const DaemonStatus& s) {
  switch (status_exit(s)) {
    case kStatusRunning:
      return "running";
    case kStatusUnknown:
      return "not responding";
    case kStatusDeadPidFile:
      return "not running, pid file remains";
    default:
      return "not running";
  }
}

// How far the figures below can be trusted: the age of the metrics file and
// what it says about the daemon.
std::string freshness_text(const DaemonStatus& s) {
  const std::optional<time_t> age = metrics_age(s);
  if (s.pid_file_held && s.metrics_file.empty())
    return "responding: unknown (metrics_file is not set)\n";
  if (!age) return "";
  std::string out = "metrics age: " + std::to_string(*age) + " s";
  // An optional equals false only when it holds false, so an unknown answer adds no remark about a
  // stuck loop. A false answer also implies that the interval is set, which the dereference below
  // relies on.
  const std::optional<bool> responding = daemon_responding(s);
  if (responding == false)
    out += " (over " + std::to_string(kStaleIntervals) + " x metrics_interval of " +
           std::to_string(*s.metrics->interval) + " s: the daemon's loop is stuck)";
  else if (!s.pid_file_held)
    out += " (the daemon is not running: the figures are from its last write)";
  return out + "\n";
}

}  // namespace

std::optional<DaemonMetrics> read_daemon_metrics(const std::string& path, std::string& error) {
  // Its directory may belong to another user, who could put a link, a FIFO
  // or a huge file there.
  std::string text;
  if (!read_file_without_links(path, kMetricsFileCap, text, error)) return std::nullopt;
  std::istringstream in(text);
  DaemonMetrics m;
  // Preset to 0 so that a counter without a sample in the file is still listed.
  for (const CounterSource& c : counters()) m.counters[c.shown] = 0;
  bool any = false;
  Sample s;
  for (std::string line; std::getline(in, line);) {
    if (!parse_sample(line, s)) continue;
    any = true;
    if (s.name == "pelld_build_info") m.version = label_value(s.labels, "version");
    if (s.name == "pelld_start_time_seconds") m.start_time = static_cast<time_t>(s.value);
    if (s.name == "pelld_last_ping_round_timestamp_seconds")
      m.last_ping_round = static_cast<time_t>(s.value);
    if (s.name == "pelld_metrics_written_timestamp_seconds")
      m.written = static_cast<time_t>(s.value);
    if (s.name == "pelld_metrics_interval_seconds") m.interval = static_cast<int>(s.value);
    // Samples that differ only in their labels add up: 3 and 4 under two labels give 7. The filter
    // includes the closing quote, so outcome="ok" does not match a longer value.
    for (const CounterSource& c : counters())
      if (s.name == c.family &&
          (c.only_label.empty() || s.labels.find(c.only_label) != std::string::npos))
        m.counters[c.shown] += s.value;
  }
  // The version from pelld_build_info is what marks the file as the daemon's; other samples alone
  // are not enough.
  if (!any || m.version.empty()) {
    error = path + " holds no metrics of pelld";
    return std::nullopt;
  }
  return m;
}

DaemonStatus probe_daemon() {
  DaemonStatus s;
  // Taken before the reads below, so a metrics file written in between can bear a later time;
  // metrics_age allows for that.
  s.now = time(nullptr);
  s.pid_file = cfg_pid_file;
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
  OwnedFd fd = quiet_fd(open(s.pid_file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.valid()) {
    s.pid_file_exists = true;
    s.pid = pid_in(fd.get());
    s.pid_file_held = daemon_lock_held(s.pid_file, s.pid);
  }
  s.ctrl_address = cfg_ctrl_address;
  s.ctrl_port = cfg_ctrl_port;
  // Closed when the probe is done, with the pid file.
  OwnedFd ctrl = connect_control_port(s.ctrl_address, s.ctrl_port, s.ctrl_error);
  s.ctrl_accepts = ctrl.valid();
  s.metrics_file = cfg_metrics_file;
  if (s.metrics_file.empty())
    s.metrics_error = "metrics_file is not set";
  else
    s.metrics = read_daemon_metrics(s.metrics_file, s.metrics_error);
  s.local_nodes = read_local_nodes(cfg_local_nodes, s.local_nodes_error);
  return s;
}

std::optional<time_t> metrics_age(const DaemonStatus& s) {
  if (!s.metrics || !s.metrics->written) return std::nullopt;
  // A write time ahead of now, such as 101 against 100, counts as age 0 rather than a negative
  // one.
  return std::max<time_t>(0, s.now - *s.metrics->written);
}

// Answers only for a held lock with both a write time and an interval known. With an interval of
// 10 s, an age of 30 s still counts as responding and 31 s does not.
std::optional<bool> daemon_responding(const DaemonStatus& s) {
  const std::optional<time_t> age = metrics_age(s);
  if (!s.pid_file_held || !age || !s.metrics->interval) return std::nullopt;
  return *age <= static_cast<time_t>(kStaleIntervals) * *s.metrics->interval;
}

// Unknown freshness passes as running: only a definite false gives kStatusUnknown. Without the
// lock, a pid file counts as left behind only if a pid was read from it; an empty one gives
// kStatusNotRunning.
int status_exit(const DaemonStatus& s) {
  if (s.pid_file_held) return daemon_responding(s) == false ? kStatusUnknown : kStatusRunning;
  return s.pid_file_exists && s.pid != 0 ? kStatusDeadPidFile : kStatusNotRunning;
}

std::string status_text(const DaemonStatus& s) {
  std::ostringstream out;
  out << "pelld: " << state_of(s) << "\n";
  out << freshness_text(s);
  out << "pid file: " << printable(s.pid_file);
  if (!s.pid_file_exists)
    out << " (none)\n";
  else if (s.pid_file_held)
    out << " (held, pid " << s.pid << ")\n";
  else
    out << " (not held" << (s.pid != 0 ? ", names pid " + std::to_string(s.pid) : "") << ")\n";
  out << "control port: " << printable(s.ctrl_address) << ":" << s.ctrl_port << " "
      << (s.ctrl_accepts ? "accepts" : "does not accept") << "\n";
  if (!s.metrics) {
    out << "metrics: not available (" << printable(s.metrics_error) << ")\n";
  } else {
    const DaemonMetrics& m = *s.metrics;
    out << "version: " << printable(m.version) << "\n";
    out << "started: " << utc_or_none(m.start_time) << "\n";
    out << "last ping round: " << utc_or_none(m.last_ping_round) << "\n";
    out << "metrics written: " << utc_or_none(m.written) << " to " << printable(s.metrics_file)
        << "\n";
    for (const CounterSource& c : counters()) {
      char value[32];
      const auto it = m.counters.find(c.shown);
      // Fixed notation keeps large counters whole, where the stream's default would print 1234567
      // as 1.23457e+06. A counter missing from the map prints as 0.
      snprintf(value, sizeof(value), "%.0f", it != m.counters.end() ? it->second : 0.0);
      out << c.shown << ": " << value << "\n";
    }
  }
  if (s.local_nodes) {
    out << "local nodes: " << joined(ids_in_order(*s.local_nodes), " ") << "\n";
  } else {
    out << "local nodes: unknown (" << printable(s.local_nodes_error) << ")\n";
  }
  return out.str();
}

std::string status_json(const DaemonStatus& s) {
  nlohmann::json doc;
  doc["state"] = state_of(s);
  doc["running"] = s.pid_file_held;
  // Three answers: true, false, or null when there is nothing to judge by.
  const std::optional<bool> responding = daemon_responding(s);
  doc["responding"] = responding ? nlohmann::json(*responding) : nlohmann::json(nullptr);
  doc["pid_file"] = {{"path", s.pid_file},
                     {"exists", s.pid_file_exists},
                     {"held", s.pid_file_held},
                     {"pid", s.pid != 0 ? nlohmann::json(s.pid) : nlohmann::json(nullptr)}};
  doc["control_port"] = {
      {"address", s.ctrl_address}, {"port", s.ctrl_port}, {"accepts", s.ctrl_accepts}};
  nlohmann::json metrics = {{"file", s.metrics_file}};
  if (s.metrics) {
    const DaemonMetrics& m = *s.metrics;
    metrics["available"] = true;
    metrics["version"] = m.version;
    metrics["start_time"] = time_or_null(m.start_time);
    metrics["last_ping_round"] = time_or_null(m.last_ping_round);
    metrics["written"] = time_or_null(m.written);
    const std::optional<time_t> age = metrics_age(s);
    metrics["age_seconds"] = age ? nlohmann::json(*age) : nlohmann::json(nullptr);
    metrics["interval"] = m.interval ? nlohmann::json(*m.interval) : nlohmann::json(nullptr);
    // The cast makes a count appear as 5 and not as 5.0.
    for (const auto& [name, value] : m.counters)
      metrics["counters"][name] = static_cast<unsigned long long>(value);
  } else {
    metrics["available"] = false;
    metrics["reason"] = s.metrics_error;
  }
  doc["metrics"] = metrics;
  // null means that the list could not be read, while a known but empty set gives an empty array.
  if (s.local_nodes) {
    // Numbers, as in every other document.
    doc["local_nodes"] = nlohmann::json::array();
    for (const std::string& id : ids_in_order(*s.local_nodes))
      doc["local_nodes"].push_back(strtoull(id.c_str(), nullptr, 10));
  } else
    doc["local_nodes"] = nullptr;
  // The replace handler puts U+FFFD in place of invalid UTF-8, on which dump would otherwise
  // throw; paths and texts from files may hold such bytes.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace pellctl
