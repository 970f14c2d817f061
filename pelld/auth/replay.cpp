// The newest accepted timestamp of every (source, node) pair heard from.

#include "auth.hpp"

AuthVerdict AuthReplayTable::admit(uint32_t source, uint32_t node, uint64_t timestamp_us) {
  auto key = std::make_pair(source, node);
  auto it = last_.find(key);
  if (it != last_.end()) {
    if (timestamp_us == it->second) return AuthVerdict::kDuplicate;
    if (timestamp_us < it->second) return AuthVerdict::kReplay;
    it->second = timestamp_us;
    return AuthVerdict::kValid;
  }
  if (capacity_ == 0) return AuthVerdict::kValid;
  if (last_.size() >= capacity_) evict_oldest();
  last_.emplace(key, timestamp_us);
  return AuthVerdict::kValid;
}

// Only a new pair, and only with the table full, pays for this walk; pairs
// are recorded only after their tag checked, so an outsider cannot fill it.
void AuthReplayTable::evict_oldest() {
  auto oldest = last_.begin();
  for (auto it = last_.begin(); it != last_.end(); ++it)
    if (it->second < oldest->second) oldest = it;
  last_.erase(oldest);
}
