// Lines about store files that could not be written. Every datagram that
// reaches a full store fails its writes again, so these lines are bounded per
// statistics period as the lines about malformed datagrams are; the counter
// pelld_store_write_errors_total still counts every one.

#include <string>

#include "object.hpp"
#include "store_internal.hpp"
#include "syslog.hpp"

namespace {

unsigned logged;
unsigned suppressed;
std::string last_left_out;

}  // namespace

int store_write_line_priority(const char* dirpath, const char* key) {
  if (logged < kStoreWriteLinesPerPeriod) {
    logged++;
    return LOG_ERR;
  }
  suppressed++;
  last_left_out = std::string(dirpath) + "/" + key;
  return LOG_DEBUG;
}

bool store_write_lines_spent() { return logged >= kStoreWriteLinesPerPeriod; }

void store_write_lines_report() {
  if (suppressed > 0)
    log_notice_as("stats", "STORE: suppressed %u lines about failed store writes (last %s)",
                  suppressed, log_escaped(last_left_out.c_str(), last_left_out.size()).c_str());
  suppressed = 0;
  logged = 0;
}
