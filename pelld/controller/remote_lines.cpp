// Lines caused by remote input are bounded: a host on the LAN must not be able
// to flood the log. Of each kind at most kRemoteLinesPerPeriod are logged at
// their level per statistics period; the rest are counted and reported once,
// at the report. Those left out still go out at debug level, where every
// datagram is dumped anyway and which an operator turns on only to look.

#include <cstdio>

#include "controller_internal.hpp"
#include "syslog.hpp"

namespace {

LineBudget remote_lines(kRemoteLinesPerPeriod);

}  // namespace

int remote_line_priority(RemoteLine kind, int priority, const char* addr, int port) {
  const uint32_t key = static_cast<uint32_t>(kind);
  // A flood goes through here once a datagram: the source is named only for
  // a line left out.
  if (!remote_lines.spent(key)) return remote_lines.priority(priority, key, {});
  char source[32];
  snprintf(source, sizeof(source), "%s:%d", addr, port);
  return remote_lines.priority(priority, key, source);
}

void remote_lines_report() {
  if (remote_lines.left_out() > 0) {
    log_notice_as("stats",
                  "RX: suppressed %u lines about malformed datagrams, unknown types or unlisted "
                  "hosts (last from %s)",
                  remote_lines.left_out(), remote_lines.last_left_out().c_str());
  }
  remote_lines.new_period();
}
