// The daemon's counters since its start.

#include <time.h>

#include "metrics.hpp"

namespace {

// Updated by plain increments without a lock, so counting from several threads at once would be a
// data race.
DaemonCounters counters;

// The labels expand from the same lists as the enums, so an enumerator's value is the index of its
// label.
#define PELLD_METRICS_LABEL(name, label) label,
constexpr const char* kDropLabels[] = {PELLD_DROP_REASONS(PELLD_METRICS_LABEL)};
constexpr const char* kFenceLabels[] = {PELLD_FENCE_OUTCOMES(PELLD_METRICS_LABEL)};
constexpr const char* kLockKindLabels[] = {PELLD_LOCK_KINDS(PELLD_METRICS_LABEL)};
constexpr const char* kLockRemovalLabels[] = {PELLD_LOCK_REMOVALS(PELLD_METRICS_LABEL)};
constexpr const char* kRefusalLabels[] = {PELLD_CTRL_REFUSALS(PELLD_METRICS_LABEL)};
constexpr const char* kCommandLabels[] = {PELLD_CTRL_COMMANDS(PELLD_METRICS_LABEL)};
#undef PELLD_METRICS_LABEL

template <typename E, size_t N>
const char* label_in(const char* const (&labels)[N], E v) {
  // Stops the build if labels and enumerators differ in number; at run time kCount or a stray
  // value yields "?".
  static_assert(N == count_of<E>());
  size_t i = static_cast<size_t>(v);
  return i < N ? labels[i] : "?";
}

template <typename E>
size_t index_of(E v) {
  // No range check here: passing kCount to a counting function would write past its array.
  return static_cast<size_t>(v);
}

double seconds_between(const struct timespec& a, const struct timespec& b) {
  // The nanosecond part may be negative and still adds up: from 1.9 s to 2.1 s is 1 - 0.8 = 0.2.
  return static_cast<double>(b.tv_sec - a.tv_sec) +
         static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
}

}  // namespace

const char* label_of(DropReason v) { return label_in(kDropLabels, v); }
const char* label_of(FenceOutcome v) { return label_in(kFenceLabels, v); }
const char* label_of(LockKind v) { return label_in(kLockKindLabels, v); }
const char* label_of(LockRemoval v) { return label_in(kLockRemovalLabels, v); }
const char* label_of(CtrlRefusal v) { return label_in(kRefusalLabels, v); }
const char* label_of(CtrlCommand v) { return label_in(kCommandLabels, v); }

DaemonCounters& daemon_counters() { return counters; }

void metrics_counters_start() {
  // This also forgets the kernel total last seen and the receive buffer size, so it belongs before
  // the socket is noted; otherwise the next kernel total would be added whole.
  counters = DaemonCounters();
  counters.start_time = time(nullptr);
}

void count_dropped(DropReason reason) { counters.dropped[index_of(reason)]++; }
void count_bytes_received(size_t n) { counters.bytes_received += n; }
void count_bytes_sent(size_t n) { counters.bytes_sent += n; }

// Takes a running total, not an increment: after 4294967290, a total of 5 adds 11, and the same
// total again adds 0.
void count_kernel_drops(uint32_t total) {
  // Unsigned difference: the kernel's counter wraps.
  counters.kernel_drops += static_cast<uint32_t>(total - counters.kernel_drops_seen);
  counters.kernel_drops_seen = total;
}

// Only the mark returns to 0; the drops already summed from an earlier socket stay. It must come
// before the new socket's first total.
void note_receive_buffer(int bytes) {
  counters.receive_buffer_bytes = bytes;
  // A fresh socket: the kernel counts its drops from 0 again.
  counters.kernel_drops_seen = 0;
}

void count_vdisk_group(bool applied) {
  if (applied)
    counters.vdisk_groups_applied++;
  else
    counters.vdisk_groups_failed++;
}

void count_local_membership_kept() { counters.local_memberships_kept++; }

void count_fence_check(FenceOutcome outcome) { counters.fence_checks[index_of(outcome)]++; }
void count_lock_wait(LockKind kind) { counters.lock_waits[index_of(kind)]++; }
void count_lock_timeout(LockKind kind) { counters.lock_timeouts[index_of(kind)]++; }
void count_lock_removed(LockKind kind, LockRemoval why) {
  counters.locks_removed[index_of(kind)][index_of(why)]++;
}
void count_ctrl_accepted() { counters.ctrl_accepted++; }
void count_ctrl_refused(CtrlRefusal why) { counters.ctrl_refused[index_of(why)]++; }
void count_ctrl_command(CtrlCommand command) { counters.ctrl_commands[index_of(command)]++; }
void note_ping_round() { counters.last_ping_round = time(nullptr); }

void observe_apply_seconds(double seconds) {
  // Written as a negation because every comparison with NaN is false.
  if (!(seconds >= 0)) seconds = 0;  // a clock that went back, or NaN
  // Bounds are inclusive: 0.005 stops at index 2, while 12 passes all 13 bounds and lands in the
  // last slot, +Inf.
  size_t b = 0;
  while (b < kApplyBucketCount && seconds > kApplyBuckets[b]) b++;
  counters.apply_buckets[b]++;
  counters.apply_seconds_sum += seconds;
  counters.apply_count++;
}

// The monotonic clock keeps a change of the wall clock out of the measured time.
ApplyTimer::ApplyTimer() { clock_gettime(CLOCK_MONOTONIC, &start_); }

// Runs however the scope is left, so an early return is observed too.
ApplyTimer::~ApplyTimer() {
  struct timespec end;
  clock_gettime(CLOCK_MONOTONIC, &end);
  observe_apply_seconds(seconds_between(start_, end));
}
