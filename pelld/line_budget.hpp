#pragma once

// Lines that something outside can cause as often as it likes (a datagram, a
// client, a failing disk) are bounded per statistics period, so that it
// cannot flood the log. A budget lets `per_period` lines of each key through
// in a period: the key is the source address a line is about, or its kind, or
// 0 for a budget with neither. Beyond kMaxKeys keys in a period a new key
// gets nothing, so that forged source addresses cannot flood the log either.
// A line not let through is left out: counted, with what the caller said it
// was about, for the period's report.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

class LineBudget {
 public:
  static constexpr size_t kMaxKeys = 1024;

  // A period ends when the owner calls new_period() (at its report)...
  explicit LineBudget(unsigned per_period) : per_period_(per_period) {}
  // ... or also whenever `periods`, a count of the reports made, has moved on.
  LineBudget(unsigned per_period, const uint64_t& periods)
      : per_period_(per_period), periods_(&periods) {}

  // True when a line of `key` may go out at its level; otherwise it is left
  // out, and `about` (its source, say) is kept as the last one's.
  bool pass(uint32_t key = 0, std::string_view about = {});
  // The level to log a line at: `priority` when it may go out, else LOG_DEBUG,
  // where an operator who looks still sees it.
  int priority(int priority, uint32_t key, std::string_view about);
  // True when the next line of `key` would be left out.
  bool spent(uint32_t key = 0);

  unsigned left_out() const { return left_out_; }
  const std::string& last_left_out() const { return last_left_out_; }
  void new_period();

 private:
  void follow_periods();

  unsigned per_period_;
  const uint64_t* periods_ = nullptr;
  uint64_t period_ = 0;
  std::map<uint32_t, unsigned> passed_;  // lines let through, by key
  unsigned left_out_ = 0;
  std::string last_left_out_;
};
