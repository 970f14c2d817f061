// The daemon's authentication state: keys in force, replay table, and what
// the statistics line has reported of the drop counters.

#include <arpa/inet.h>
#include <sodium.h>
#include <time.h>

#include "auth.hpp"
#include "config.hpp"
#include "line_budget.hpp"
#include "metrics.hpp"
#include "syslog.hpp"

namespace {

constexpr const char* kReceiveOp = "controller_thread_loop";

AuthKeyring keyring;
AuthReplayTable replay_table;
// Time put into the latest trailer. A key reload leaves it alone, so timestamps keep rising under
// the new key.
uint64_t last_signed_us = 0;

// Drops by reason, as the statistics line groups them, not yet reported.
struct DropsReported {
  SinceReport unsigned_, bad, replay, duplicate, stale;
};
DropsReported reported;
// One warning a period for each source.
LineBudget drop_lines(1);

// Microseconds since the epoch, nanoseconds rounded down: 5 s and 2500 ns give 5000002.
uint64_t realtime_us() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// Both auth_reserve and auth_seal ask this, so the space a builder leaves and the trailer appended
// later follow the same condition.
bool signing() { return cfg_auth_mode != kAuthModeOff && !keyring.empty(); }

const char* reason_of(AuthVerdict v) {
  switch (v) {
    case AuthVerdict::kUnsigned:
      return "unsigned";
    case AuthVerdict::kBad:
      return "bad";
    case AuthVerdict::kStale:
      return "stale";
    default:
      return "replay";
  }
}

// Starts a statistics period at the counters' present values.
void skip_reported() {
  reported.unsigned_.skip(dropped_total(DropReason::kAuthUnsigned));
  reported.bad.skip(dropped_total(DropReason::kAuthBad));
  reported.replay.skip(dropped_total(DropReason::kAuthReplay));
  reported.duplicate.skip(dropped_total(DropReason::kAuthDuplicate));
  reported.stale.skip(dropped_total(DropReason::kAuthStale));
}

void log_drop(AuthVerdict v, const struct sockaddr_in& from) {
  char addr[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &from.sin_addr, addr, sizeof(addr));
  // The same datagram through a second multicast group is no attack.
  if (v == AuthVerdict::kDuplicate) {
    log_debug_as(kReceiveOp, "AUTH: dropped duplicate datagram from %s:%d", addr,
                 ntohs(from.sin_port));
    return;
  }
  if (!drop_lines.pass(from.sin_addr.s_addr)) return;
  log_warn_as(kReceiveOp, "AUTH: dropped %s datagram from %s:%d", reason_of(v), addr,
              ntohs(from.sin_port));
}

}  // namespace

int auth_load_keys(std::string& error) {
  if (sodium_init() < 0) {
    error = "sodium_init() failed";
    return -1;
  }
  // Whatever was signed before we started cannot be told from a replay.
  replay_table = AuthReplayTable(AuthReplayTable::kDefaultCapacity, realtime_us());
  // The replay floor is set even when authentication is off, but no key is loaded then and the
  // keyring stays as it was.
  if (cfg_auth_mode == kAuthModeOff) return 0;
  return auth_keyfile_load(cfg_auth_key_file, &keyring, error);
}

void auth_reload_keys() {
  if (cfg_auth_mode == kAuthModeOff) return;
  log_notice("Loading %s", cfg_auth_key_file.c_str());
  // Loading into a separate ring keeps the current keys usable until the whole file has parsed.
  // The replay table is not reset, so datagrams accepted before the reload still count as replays
  // after it.
  AuthKeyring fresh;
  std::string error;
  if (auth_keyfile_load(cfg_auth_key_file, &fresh, error) < 0) {
    log_error("%s; the keys in force stay", error.c_str());
    return;
  }
  keyring = std::move(fresh);
  log_notice("AUTH: %zu keys, signing with key %u", keyring.size(), keyring.signer().id);
}

void auth_module_teardown() {
  keyring = AuthKeyring();
  replay_table = AuthReplayTable();
  drop_lines.new_period();
  skip_reported();
}

size_t auth_reserve() { return signing() ? sizeof(AuthTrailer) : 0; }

int auth_seal(unsigned char* buf, size_t len, size_t size, size_t* out_len) {
  *out_len = len;
  // The length was already passed through, so an unsigned message goes out unchanged.
  if (!signing()) return 0;
  // Strictly increasing, so that receivers never take two of our messages
  // for a replay even when the clock stands still or steps back a little.
  uint64_t now = realtime_us();
  // With 1000 signed last, a clock reading of 1000 or 990 gives 1001, and a reading of 1005 is
  // used as it is.
  last_signed_us = now > last_signed_us ? now : last_signed_us + 1;
  return auth_sign(keyring.signer(), last_signed_us, buf, len, size, out_len);
}

bool auth_accept(const unsigned char* buf, size_t* len, const struct sockaddr_in& from) {
  if (cfg_auth_mode == kAuthModeOff) return true;
  AuthCheck c = auth_check(keyring, replay_table, buf, *len, realtime_us(), cfg_auth_window_s,
                           cfg_auth_skew_s);
  if (auth_admits(cfg_auth_mode, c.verdict)) {
    *len = c.body_len;
    return true;
  }
  count_auth_drop(c.verdict);
  log_drop(c.verdict, from);
  return false;
}

void auth_stats() {
  using ull = unsigned long long;
  const ull unsigned_ = reported.unsigned_.take(dropped_total(DropReason::kAuthUnsigned));
  const ull bad = reported.bad.take(dropped_total(DropReason::kAuthBad));
  // The line has no column of its own for a repeated datagram.
  const ull replay = reported.replay.take(dropped_total(DropReason::kAuthReplay)) +
                     reported.duplicate.take(dropped_total(DropReason::kAuthDuplicate));
  const ull stale = reported.stale.take(dropped_total(DropReason::kAuthStale));
  if (unsigned_ + bad + replay + stale != 0)
    log_notice_as("stats", "AUTH: dropped unsigned=%llu bad=%llu replay=%llu stale=%llu", unsigned_,
                  bad, replay, stale);
  drop_lines.new_period();
}
