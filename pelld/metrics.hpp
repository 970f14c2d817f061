#pragma once

// The daemon's own counters, kept since its start for the metrics file
// beside the traffic statistics (which the statistics lines report and
// reset). Every labelled family is one list below: a new reason or kind is
// one more line in its list, and the metrics file shows it at once.

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <string>

// X(enumerator, label value). Kept one entry a line, so that adding one is
// one line.
// clang-format off
#define PELLD_DROP_REASONS(X)       \
  X(kFraming, "framing")            \
  X(kUnlistedHost, "unlisted_host") \
  X(kAuthUnsigned, "unsigned")      \
  X(kAuthBad, "bad")                \
  X(kAuthReplay, "replay")          \
  X(kAuthStale, "stale")            \
  X(kAuthDuplicate, "duplicate")    \
  X(kLocalNode, "local_node")

#define PELLD_FENCE_OUTCOMES(X)   \
  X(kOk, "ok")                    \
  X(kNonzeroExit, "nonzero_exit") \
  X(kSignaled, "signaled")        \
  X(kExecFailed, "exec_failed")   \
  X(kStartFailed, "start_failed") \
  X(kTimedOut, "timed_out")       \
  X(kInterrupted, "interrupted")

// Lock files by the objects they guard; kOther for a path of none of them.
#define PELLD_LOCK_KINDS(X)  \
  X(kNode, "node")           \
  X(kDatastore, "datastore") \
  X(kVDisk, "vdisk")         \
  X(kOther, "other")

// Why a lock file that was not ours went away.
#define PELLD_LOCK_REMOVALS(X) \
  X(kStale, "stale")           \
  X(kForeign, "foreign")

#define PELLD_CTRL_REFUSALS(X)                 \
  X(kTooMany, "too_many_connections")          \
  X(kDescriptorTooHigh, "descriptor_too_high") \
  X(kNoDescriptor, "no_descriptor")

#define PELLD_CTRL_COMMANDS(X)             \
  X(kSingleVDiskPing, "single_vdisk_ping") \
  X(kDsPing, "ds_ping")                    \
  X(kVDiskDeleted, "vdisk_deleted")        \
  X(kUnknown, "unknown")                   \
  X(kMalformed, "malformed")
// clang-format on

#define PELLD_METRICS_ENUMERATOR(name, label) name,
enum class DropReason { PELLD_DROP_REASONS(PELLD_METRICS_ENUMERATOR) kCount };
enum class FenceOutcome { PELLD_FENCE_OUTCOMES(PELLD_METRICS_ENUMERATOR) kCount };
enum class LockKind { PELLD_LOCK_KINDS(PELLD_METRICS_ENUMERATOR) kCount };
enum class LockRemoval { PELLD_LOCK_REMOVALS(PELLD_METRICS_ENUMERATOR) kCount };
enum class CtrlRefusal { PELLD_CTRL_REFUSALS(PELLD_METRICS_ENUMERATOR) kCount };
enum class CtrlCommand { PELLD_CTRL_COMMANDS(PELLD_METRICS_ENUMERATOR) kCount };
#undef PELLD_METRICS_ENUMERATOR

const char* label_of(DropReason v);
const char* label_of(FenceOutcome v);
const char* label_of(LockKind v);
const char* label_of(LockRemoval v);
const char* label_of(CtrlRefusal v);
const char* label_of(CtrlCommand v);

template <typename E>
constexpr size_t count_of() {
  return static_cast<size_t>(E::kCount);
}

// Upper bounds (seconds) of the buckets of the time to apply one datagram;
// the last bucket, +Inf, is implied.
inline constexpr double kApplyBuckets[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                           0.25,  0.5,    1,     2.5,  5,     10};
inline constexpr size_t kApplyBucketCount = sizeof(kApplyBuckets) / sizeof(kApplyBuckets[0]);

// Everything counted since the start; plain data, so that a test can fill
// one and the writer can print one.
struct DaemonCounters {
  time_t start_time = 0;
  uint64_t bytes_received = 0;
  uint64_t bytes_sent = 0;
  uint64_t kernel_drops = 0;          // summed from the kernel's wrapping 32-bit total
  uint32_t kernel_drops_seen = 0;     // the kernel's total as last seen
  int64_t receive_buffer_bytes = -1;  // -1 until the socket is open
  uint64_t dropped[count_of<DropReason>()] = {};
  uint64_t vdisk_groups_applied = 0;
  uint64_t vdisk_groups_failed = 0;
  uint64_t store_write_errors = 0;  // store files that could not be written
  uint64_t local_memberships_kept = 0;
  uint64_t fence_checks[count_of<FenceOutcome>()] = {};
  uint64_t fence_check_stalls = 0;  // datagrams whose checks held the loop too long
  uint64_t lock_waits[count_of<LockKind>()] = {};
  uint64_t lock_timeouts[count_of<LockKind>()] = {};
  uint64_t locks_removed[count_of<LockKind>()][count_of<LockRemoval>()] = {};
  uint64_t ctrl_accepted = 0;
  uint64_t ctrl_refused[count_of<CtrlRefusal>()] = {};
  uint64_t ctrl_commands[count_of<CtrlCommand>()] = {};
  time_t last_ping_round = 0;  // 0: none sent yet
  // The apply histogram: per bucket (not cumulative), the +Inf bucket last.
  uint64_t apply_buckets[kApplyBucketCount + 1] = {};
  double apply_seconds_sum = 0;
  uint64_t apply_count = 0;
};

// The process's counters.
DaemonCounters& daemon_counters();
inline uint64_t dropped_total(DropReason reason) {
  return daemon_counters().dropped[static_cast<size_t>(reason)];
}

// The part of one lifetime counter that a statistics line has not reported
// yet: the line prints the growth since its last report, and the counter
// itself is never reset for it.
class SinceReport {
 public:
  // The growth since the last call, now counted as reported. A counter found
  // below the mark was reset under it and counts from zero.
  uint64_t take(uint64_t lifetime) {
    uint64_t grown = lifetime >= reported_ ? lifetime - reported_ : lifetime;
    reported_ = lifetime;
    return grown;
  }
  // Starts a period at the counter's present value.
  void skip(uint64_t lifetime) { reported_ = lifetime; }

 private:
  uint64_t reported_ = 0;
};
// Zeroes every counter and sets the start time to now.
void metrics_counters_start();

void count_dropped(DropReason reason);
// An authentication verdict that dropped a datagram.
enum class AuthVerdict;
void count_auth_drop(AuthVerdict verdict);
void count_bytes_received(size_t n);
void count_bytes_sent(size_t n);
// The kernel's running total of datagrams it dropped on the receive buffer.
void count_kernel_drops(uint32_t total);
void note_receive_buffer(int bytes);
void count_vdisk_group(bool applied);
void count_store_write_error();
// A local node's membership that an update from another host would have removed.
void count_local_membership_kept();
void count_fence_check(FenceOutcome outcome);
void count_fence_check_stall();
void count_lock_wait(LockKind kind);
void count_lock_timeout(LockKind kind);
void count_lock_removed(LockKind kind, LockRemoval why);
void count_ctrl_accepted();
void count_ctrl_refused(CtrlRefusal why);
void count_ctrl_command(CtrlCommand command);
void note_ping_round();
void observe_apply_seconds(double seconds);

// Observes, when it goes, the time since it was made.
class ApplyTimer {
 public:
  ApplyTimer();
  ~ApplyTimer();
  ApplyTimer(const ApplyTimer&) = delete;
  ApplyTimer& operator=(const ApplyTimer&) = delete;

 private:
  struct timespec start_;
};

// Message types as the traffic counters index them from 1; the last is only
// ever received.
inline constexpr const char* kMessageTypeLabels[] = {
    "ping", "ds_ping", "aux_ping", "single_vdisk_ping", "vdisk_deleted", "heartbeat", "unknown"};
inline constexpr size_t kReceivedTypes = 7;
inline constexpr size_t kSentTypes = 6;
static_assert(std::size(kMessageTypeLabels) == kReceivedTypes);

// What the metrics file shows besides the counters.
struct DaemonMetricsView {
  const DaemonCounters* counters = nullptr;
  const char* version = "";
  time_t written = 0;
  int interval = 0;  // metrics_interval
  // Datagrams by message type, in the order of kMessageTypeLabels: the
  // traffic statistics' own counters since the start (kReceivedTypes and
  // kSentTypes of them), read where they are kept.
  const int64_t* received = nullptr;
  const int64_t* sent = nullptr;
};

// The daemon's metrics in the text exposition format.
std::string daemon_metrics_text(const DaemonMetricsView& view);
