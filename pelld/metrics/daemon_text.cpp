// The daemon's metrics file: names, types and help of every family.

#include <cstdio>

#include "exposition.hpp"
#include "metrics.hpp"

namespace {

// Writes a complete family with a single unlabelled sample, so it suits one call per metric name.
// Families with labels call family() once themselves and then add a sample for each label value.
void counter(Exposition& out, const char* name, const char* help, uint64_t value) {
  out.family(name, "counter", help);
  out.sample(name, {}, value);
}

// One sample per value of a labelled list, every value shown even at 0, so
// that rate() sees a series from the start.
template <typename E>
void by_label(Exposition& out, const char* name, const char* label, const uint64_t* values) {
  // The index is both the enum value handed to label_of() and the slot in `values`, so the enum
  // must number its values from 0 without gaps and the array must hold count_of<E>() elements in
  // the same order. Only samples are written here; the caller has to announce the family first.
  for (size_t i = 0; i < count_of<E>(); i++)
    out.sample(name, {{label, label_of(static_cast<E>(i))}}, values[i]);
}

// Both loops take their labels from kMessageTypeLabels but have their own bounds. The table must
// therefore cover the larger of the two, and a given index must mean the same message type in
// v.received, v.sent and the table.
void traffic(Exposition& out, const DaemonMetricsView& v) {
  out.family("pelld_datagrams_received_total", "counter",
             "Datagrams received and counted, by message type.");
  for (size_t i = 0; i < kReceivedTypes; i++)
    out.sample("pelld_datagrams_received_total", {{"type", kMessageTypeLabels[i]}},
               static_cast<uint64_t>(v.received[i]));
  out.family("pelld_datagrams_sent_total", "counter",
             "Messages sent, one per destination, by message type.");
  for (size_t i = 0; i < kSentTypes; i++)
    out.sample("pelld_datagrams_sent_total", {{"type", kMessageTypeLabels[i]}},
               static_cast<uint64_t>(v.sent[i]));
  const DaemonCounters& c = *v.counters;
  counter(out, "pelld_received_bytes_total", "Bytes of the datagrams received and counted.",
          c.bytes_received);
  counter(out, "pelld_sent_bytes_total", "Bytes of the messages sent.", c.bytes_sent);
  counter(out, "pelld_receive_buffer_dropped_datagrams_total",
          "Datagrams the kernel dropped because the receive buffer was full.", c.kernel_drops);
  // A negative size leaves out the whole family, because the cast to uint64_t would turn -1 into
  // 18446744073709551615.
  if (c.receive_buffer_bytes >= 0) {
    out.family("pelld_receive_buffer_bytes", "gauge",
               "Receive buffer size the kernel granted to the UDP socket.");
    out.sample("pelld_receive_buffer_bytes", {}, static_cast<uint64_t>(c.receive_buffer_bytes));
  }
  out.family("pelld_datagrams_dropped_total", "counter",
             "Datagrams dropped before they were applied, by reason.");
  by_label<DropReason>(out, "pelld_datagrams_dropped_total", "reason", c.dropped);
}

void store(Exposition& out, const DaemonCounters& c) {
  out.family("pelld_vdisk_groups_total", "counter",
             "VDisk entries of received pings, by whether they applied to the store.");
  // The two outcomes are separate fields but share one family, so a sum over the label gives all
  // the entries counted.
  out.sample("pelld_vdisk_groups_total", {{"outcome", "applied"}}, c.vdisk_groups_applied);
  out.sample("pelld_vdisk_groups_total", {{"outcome", "failed"}}, c.vdisk_groups_failed);
  counter(out, "pelld_store_write_errors_total", "Store files that could not be written.",
          c.store_write_errors);
  counter(out, "pelld_local_memberships_kept_total",
          "Memberships of local nodes that updates from other hosts omitted and that were kept.",
          c.local_memberships_kept);
  out.family("pelld_fence_checks_total", "counter", "Fence checks run, by outcome.");
  by_label<FenceOutcome>(out, "pelld_fence_checks_total", "outcome", c.fence_checks);
  counter(out, "pelld_fence_check_stalls_total",
          "Datagrams whose fence checks held the loop longer than heartbeat_interval.",
          c.fence_check_stalls);
  out.family("pelld_lock_waits_total", "counter",
             "Lock attempts that found the lock held and waited, by kind of object.");
  by_label<LockKind>(out, "pelld_lock_waits_total", "kind", c.lock_waits);
  out.family("pelld_lock_timeouts_total", "counter",
             "Lock attempts that gave up after the lock time-out, by kind of object.");
  by_label<LockKind>(out, "pelld_lock_timeouts_total", "kind", c.lock_timeouts);
  out.family("pelld_lock_files_removed_total", "counter",
             "Lock files of other processes removed, by kind of object and reason.");
  // by_label() handles one label, so the pairs are written here, zeros included. locks_removed is
  // indexed by kind first and reason second; 3 kinds and 2 reasons would give 6 samples.
  for (size_t k = 0; k < count_of<LockKind>(); k++)
    for (size_t r = 0; r < count_of<LockRemoval>(); r++)
      out.sample("pelld_lock_files_removed_total",
                 {{"kind", label_of(static_cast<LockKind>(k))},
                  {"reason", label_of(static_cast<LockRemoval>(r))}},
                 c.locks_removed[k][r]);
}

void control(Exposition& out, const DaemonCounters& c) {
  counter(out, "pelld_control_connections_accepted_total", "Control connections accepted.",
          c.ctrl_accepted);
  out.family("pelld_control_connections_refused_total", "counter",
             "Control connections refused, by reason.");
  by_label<CtrlRefusal>(out, "pelld_control_connections_refused_total", "reason", c.ctrl_refused);
  out.family("pelld_control_commands_total", "counter", "Control lines read, by command.");
  by_label<CtrlCommand>(out, "pelld_control_commands_total", "command", c.ctrl_commands);
}

// Turns the separate bucket counts into the running totals that the histogram format requires,
// where each `le` sample counts everything up to its bound. Slots holding 2, 3 and 1 come out as
// 2, 5 and 6. This relies on kApplyBuckets being in ascending order.
void apply_histogram(Exposition& out, const DaemonCounters& c) {
  const char* name = "pelld_datagram_apply_seconds";
  out.family(name, "histogram", "Time to apply one received datagram to the store.");
  uint64_t cumulative = 0;
  char le[32];
  for (size_t b = 0; b < kApplyBucketCount; b++) {
    cumulative += c.apply_buckets[b];
    // %g keeps six significant digits and fits easily in 32 bytes. Two bounds that differ only
    // beyond the sixth digit would get the same label and so produce a duplicate series.
    snprintf(le, sizeof(le), "%g", kApplyBuckets[b]);
    out.sample("pelld_datagram_apply_seconds_bucket", {{"le", le}}, cumulative);
  }
  // apply_buckets has one slot more than there are bounds; the extra one holds the datagrams
  // slower than the last bound.
  cumulative += c.apply_buckets[kApplyBucketCount];
  out.sample("pelld_datagram_apply_seconds_bucket", {{"le", "+Inf"}}, cumulative);
  out.sample("pelld_datagram_apply_seconds_sum", {}, c.apply_seconds_sum);
  // The format expects this count to equal the +Inf bucket, so whoever records a datagram must
  // raise apply_count together with exactly one bucket.
  out.sample("pelld_datagram_apply_seconds_count", {}, c.apply_count);
}

}  // namespace

// Builds the whole text in memory from one view. v.counters must not be null, and each family's
// samples must directly follow its family() call, so a new metric goes between complete families.
std::string daemon_metrics_text(const DaemonMetricsView& v) {
  const DaemonCounters& c = *v.counters;
  Exposition out;
  out.family("pelld_build_info", "gauge", "Always 1; the version of the running daemon.");
  // Sample values are numbers, so the version text travels as a label.
  out.sample("pelld_build_info", {{"version", v.version}}, uint64_t{1});
  out.family("pelld_start_time_seconds", "gauge",
             "When the daemon started, in seconds since the epoch.");
  out.sample("pelld_start_time_seconds", {}, static_cast<uint64_t>(c.start_time));
  out.family("pelld_metrics_written_timestamp_seconds", "gauge",
             "When this file was written, in seconds since the epoch.");
  // Together with the interval below, this lets a reader recognise a stale file, whose other
  // samples look no different from fresh ones.
  out.sample("pelld_metrics_written_timestamp_seconds", {}, static_cast<uint64_t>(v.written));
  out.family("pelld_metrics_interval_seconds", "gauge",
             "metrics_interval: how often this file is written.");
  out.sample("pelld_metrics_interval_seconds", {}, static_cast<uint64_t>(v.interval));
  // While the time is 0 the family is left out, since a sample of 0 would read as a round sent in
  // 1970.
  if (c.last_ping_round != 0) {
    out.family("pelld_last_ping_round_timestamp_seconds", "gauge",
               "When the last round of pings was sent, in seconds since the epoch.");
    out.sample("pelld_last_ping_round_timestamp_seconds", {},
               static_cast<uint64_t>(c.last_ping_round));
  }
  traffic(out, v);
  store(out, c);
  control(out, c);
  apply_histogram(out, c);
  return out.text();
}
