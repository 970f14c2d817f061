// Lines about store files that could not be written. Every datagram that
// reaches a full store fails its writes again, so these lines are bounded per
// statistics period as the lines about malformed datagrams are; the counter
// pelld_store_write_errors_total still counts every one.

#include <string>

#include "line_budget.hpp"
#include "object.hpp"
#include "store_internal.hpp"
#include "syslog.hpp"

namespace {

LineBudget write_lines(kStoreWriteLinesPerPeriod);

}  // namespace

int store_write_line_priority(const char* dirpath, const char* key) {
  if (!write_lines.spent()) return write_lines.priority(LOG_ERR, 0, {});
  return write_lines.priority(LOG_ERR, 0, std::string(dirpath) + "/" + key);
}

bool store_write_lines_spent() { return write_lines.spent(); }

void store_write_lines_report() {
  const std::string& last = write_lines.last_left_out();
  if (write_lines.left_out() > 0)
    log_notice_as("stats", "STORE: suppressed %u lines about failed store writes (last %s)",
                  write_lines.left_out(), log_escaped(last.c_str(), last.size()).c_str());
  write_lines.new_period();
}
