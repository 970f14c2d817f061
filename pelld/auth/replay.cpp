// The newest accepted timestamp of every node heard from.

#include <algorithm>

#include "auth.hpp"

AuthVerdict AuthReplayTable::admit(uint32_t node, uint64_t timestamp_us, uint64_t now_us,
                                   uint64_t skew_us) {
  auto it = last_.find(node);
  if (it != last_.end()) {
    if (timestamp_us == it->second) return AuthVerdict::kDuplicate;
    if (timestamp_us < it->second) return AuthVerdict::kReplay;
    by_time_.erase({it->second, node});
    by_time_.emplace(timestamp_us, node);
    it->second = timestamp_us;
    return AuthVerdict::kValid;
  }
  if (below_floor(timestamp_us, now_us, skew_us)) return AuthVerdict::kReplay;
  if (capacity_ == 0) return AuthVerdict::kValid;
  if (last_.size() >= capacity_) evict_oldest();
  last_.emplace(node, timestamp_us);
  by_time_.emplace(timestamp_us, node);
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

// The front of the time order: a key holder flooding the table with fresh
// node ids pays no walk of it per datagram.
void AuthReplayTable::evict_oldest() {
  auto [oldest_us, node] = *by_time_.begin();
  if (oldest_us > evicted_us_) evicted_us_ = oldest_us;
  by_time_.erase(by_time_.begin());
  last_.erase(node);
}
