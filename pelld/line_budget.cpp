/*
 * Keeps a count of passed lines per key and refuses a key once its count reaches the limit. A
 * period followed through a report count ends lazily, at the next query after that count moves.
 */
#include "line_budget.hpp"

#include <syslog.h>

void LineBudget::follow_periods() {
  if (periods_ == nullptr || *periods_ == period_) return;
  new_period();
  period_ = *periods_;
}

bool LineBudget::spent(uint32_t key) {
  follow_periods();
  auto it = passed_.find(key);
  // A full map refuses only new keys; those already in it keep their remaining allowance.
  if (it == passed_.end()) return passed_.size() >= kMaxKeys || per_period_ == 0;
  return it->second >= per_period_;
}

bool LineBudget::pass(uint32_t key, std::string_view about) {
  if (spent(key)) {
    left_out_++;
    last_left_out_.assign(about);
    return false;
  }
  passed_[key]++;
  return true;
}

int LineBudget::priority(int priority, uint32_t key, std::string_view about) {
  return pass(key, about) ? priority : LOG_DEBUG;
}

void LineBudget::new_period() {
  passed_.clear();
  left_out_ = 0;
  last_left_out_.clear();
}
