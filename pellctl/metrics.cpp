/*
 * Turns one read of the store into gauges in text form and puts such a text in place as a whole
 * file. metrics_text appends one family after another to an Exposition, the HELP and TYPE lines
 * first and the samples after them, and leaves out objects whose names are not valid.
 * write_atomically knows nothing of metrics: it fills a temporary file beside the target and
 * renames it over the target, so that a reader finds the old text or the new one but no part of
 * either.
 */
#include "metrics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "display.hpp"

namespace pellctl {

namespace {

// A label value with backslash, double quote and newline escaped.
std::string label(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

class Exposition {
 public:
  // Call it once for a name and before that name's samples: the format wants HELP and TYPE ahead
  // of them.
  void family(const char* name, const char* help) {
    text_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n";
  }
  // With labels state="alive" and value 3 the line is pell_nodes{state="alive"} 3; empty labels
  // leave out the braces as well. Label values must be escaped by the caller.
  void sample(const char* name, const std::string& labels, unsigned long long value) {
    text_ += name;
    if (!labels.empty()) text_ += enclosed("{", labels, "}");
    text_ += ' ';
    text_ += std::to_string(value);
    text_ += '\n';
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace

std::string metrics_text(const Store& store, const Context& context, size_t problems) {
  Exposition out;
  // Seeded with zeros so that a state no node is in still gets a sample of 0 instead of vanishing
  // from the output.
  std::map<std::string, unsigned long long> by_state = {
      {"local", 0}, {"alive", 0}, {"silent", 0}, {"busy", 0}};
  for (const NodeInfo& n : store.nodes)
    if (valid_node_name(n.id)) by_state[state_word(node_state(n, context))]++;
  out.family("pell_nodes", "Nodes in the store, by state.");
  for (const auto& [state, count] : by_state)
    out.sample("pell_nodes", "state=\"" + state + "\"", count);

  unsigned long long datastores = 0, vdisks = 0, snapshots = 0;
  for (const DatastoreInfo& d : store.datastores) datastores += valid_uuid_name(d.uuid);
  for (const VDiskInfo& v : store.vdisks) {
    if (!valid_uuid_name(v.uuid)) continue;
    vdisks++;
    // A vdisk whose snapshot flag could not be read counts in vdisks but not here.
    snapshots += is_snapshot(v).value_or(false);
  }
  out.family("pell_datastores", "Datastores in the store.");
  out.sample("pell_datastores", "", datastores);
  out.family("pell_vdisks", "VDisks in the store, snapshots included.");
  out.sample("pell_vdisks", "", vdisks);
  out.family("pell_snapshots", "VDisks in the store that are snapshots.");
  out.sample("pell_snapshots", "", snapshots);

  // A point in time, not an age: a file read long after it was written still
  // tells the truth, and the query computes the age.
  out.family("pell_node_last_ping_timestamp_seconds",
             "When the node's last ping arrived, in seconds since the epoch.");
  for (const NodeInfo& n : store.nodes) {
    // A node without a readable lastping gets no sample; a 0 would claim a ping in 1970.
    std::optional<unsigned long long> last = number_of(n.attrs, "lastping");
    if (valid_node_name(n.id) && last)
      out.sample("pell_node_last_ping_timestamp_seconds", "node=\"" + n.id + "\"", *last);
  }
  out.family("pell_heartbeat_interval_seconds",
             "heartbeat_interval: a node silent for 3 of them counts as silent.");
  out.sample("pell_heartbeat_interval_seconds", "",
             static_cast<unsigned long long>(context.heartbeat_interval));
  // Busy or unreadable vdisks are left out, as the size of a list not fully read would pass for a
  // real count.
  out.family("pell_vdisk_members", "Member records of the vdisk.");
  for (const VDiskInfo& v : store.vdisks)
    if (valid_uuid_name(v.uuid) && !v.busy && v.dir == FileState::kOk)
      out.sample("pell_vdisk_members", "vdisk=\"" + label(v.uuid) + "\"", v.members.size());
  out.family("pell_vdisk_highest_generation",
             "Highest membership generation count of the vdisk.");
  for (const VDiskInfo& v : store.vdisks) {
    std::optional<unsigned long long> gen = number_of(v.attrs, "highest_gen_count");
    if (valid_uuid_name(v.uuid) && gen)
      out.sample("pell_vdisk_highest_generation", "vdisk=\"" + label(v.uuid) + "\"", *gen);
  }
  out.family("pell_check_problems", "Problems that pellctl check reports.");
  out.sample("pell_check_problems", "", problems);
  out.family("pell_metrics_written_timestamp_seconds",
             "When pellctl metrics read the store, in seconds since the epoch.");
  out.sample("pell_metrics_written_timestamp_seconds", "",
             static_cast<unsigned long long>(context.now));
  return out.text();
}

bool write_atomically(const std::string& path, const std::string& text, std::string& error) {
  size_t slash = path.rfind('/');
  // "out/pell.prom" gives dir "out/" and base "pell.prom", hence "out/.pell.prom.XXXXXX". Staying
  // in the target's directory keeps both names on one filesystem, which rename needs.
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // Hidden and without the collector's suffix while it is being written.
  std::string tmp = dir + "." + base + ".XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    error = "cannot create a temporary file next to " + path + ": " + strerror(errno);
    return false;
  }
  const char* p = text.data();
  size_t left = text.size();
  // mkostemp creates the file with mode 0600; without this only its owner could read the result.
  bool ok = fchmod(fd, 0644) == 0;
  while (ok && left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing ends the loop too, which would otherwise spin with `left`
    // unchanged.
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Flushed before the rename, so that a crash does not leave the target's name on a file whose
  // data never reached the disk.
  ok = ok && fsync(fd) == 0;
  // Kept now because close and unlink below may change errno. It matters only if a step has
  // failed; a later failure of close or rename puts its own error here.
  int err = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    unlink(tmp.c_str());
    error = "cannot write " + path + ": " + strerror(err);
  }
  return ok;
}

}  // namespace pellctl
