// Lines caused by remote input are bounded: a host on the LAN must not be able
// to flood the log. Of each kind at most kRemoteLinesPerPeriod are logged at
// their level per statistics period; the rest are counted and reported once,
// at the report. Those left out still go out at debug level, where every
// datagram is dumped anyway and which an operator turns on only to look.

#include <cstdio>

#include "controller_internal.hpp"
#include "syslog.hpp"

namespace {

unsigned logged[static_cast<int>(RemoteLine::kKinds)];
unsigned suppressed;
// The source of the datagram being handled, and of the last one whose line
// was left out.
char source_addr[16];
int source_port;
char last_addr[16];
int last_port;

}  // namespace

void remote_lines_source(const char* addr, int port) {
  snprintf(source_addr, sizeof(source_addr), "%s", addr);
  source_port = port;
}

int remote_line_priority(RemoteLine kind, int priority) {
  unsigned& n = logged[static_cast<int>(kind)];
  if (n < kRemoteLinesPerPeriod) {
    n++;
    return priority;
  }
  suppressed++;
  snprintf(last_addr, sizeof(last_addr), "%s", source_addr);
  last_port = source_port;
  return LOG_DEBUG;
}

void remote_lines_report() {
  if (suppressed > 0) {
    log_notice_as("stats",
                  "RX: suppressed %u lines about malformed datagrams, unknown types or unlisted "
                  "hosts (last from %s:%d)",
                  suppressed, last_addr, last_port);
  }
  suppressed = 0;
  for (unsigned& n : logged) n = 0;
}
