// The newest accepted timestamp of every node heard from.

#include <algorithm>

#include "auth.hpp"

AuthVerdict AuthReplayTable::admit(uint32_t node, uint64_t timestamp_us, uint64_t now_us,
                                   uint64_t skew_us) {
  auto it = last_.find(node);
  if (it != last_.end()) {
    if (timestamp_us == it->second) return AuthVerdict::kDuplicate;
    if (timestamp_us < it->second) return AuthVerdict::kReplay;
    it->second = timestamp_us;
    return AuthVerdict::kValid;
  }
  if (below_floor(timestamp_us, now_us, skew_us)) return AuthVerdict::kReplay;
  if (capacity_ == 0) return AuthVerdict::kValid;
  if (last_.size() >= capacity_) evict_oldest();
  last_.emplace(node, timestamp_us);
  return AuthVerdict::kValid;
}

// A datagram at exactly the newest evicted time may be that very datagram.
// The evicted part stops at the receiver's clock less the skew: a node whose
// clock is that close to ours, forgotten while others flooded the table,
// is heard again with its next datagram.
bool AuthReplayTable::below_floor(uint64_t timestamp_us, uint64_t now_us, uint64_t skew_us) const {
  if (timestamp_us < start_floor_us_) return true;
  if (evicted_us_ == 0) return false;
  uint64_t cap = now_us > skew_us ? now_us - skew_us : 0;
  return timestamp_us <= std::min(evicted_us_, cap);
}

// Only a new node, and only with the table full, pays for this walk; nodes
// are recorded only after their tag checked, so an outsider cannot fill it.
void AuthReplayTable::evict_oldest() {
  auto oldest = last_.begin();
  for (auto it = last_.begin(); it != last_.end(); ++it)
    if (it->second < oldest->second) oldest = it;
  if (oldest->second > evicted_us_) evicted_us_ = oldest->second;
  last_.erase(oldest);
}
