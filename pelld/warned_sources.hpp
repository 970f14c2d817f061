#pragma once

// The source addresses already warned about in a statistics period. Beyond
// kMax of them further sources are only counted, so that forged source
// addresses cannot flood the log.

#include <cstddef>
#include <cstdint>
#include <set>

class WarnedSources {
 public:
  static constexpr size_t kMax = 1024;

  // True the first time `source` (an address as sin_addr holds it) comes in
  // the period, while fewer than kMax have.
  bool first(uint32_t source) {
    if (sources_.size() >= kMax) return false;
    return sources_.insert(source).second;
  }
  // A new period.
  void clear() { sources_.clear(); }

 private:
  std::set<uint32_t> sources_;
};
