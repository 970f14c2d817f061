// Lines about remote input: each kind has its own lines a period, those left
// out go to debug, and the report names the source of the last one left out.
#include <gtest/gtest.h>
#include <syslog.h>

#include <string>

#include "controller/controller_internal.hpp"
#include "log_capture.hpp"

namespace {

TEST(RemoteLines, EachKindHasItsLinesAndTheReportNamesTheLastSourceLeftOut) {
  remote_lines_report();  // a period of its own
  LogCapture log;
  for (unsigned i = 0; i < kRemoteLinesPerPeriod; i++)
    ASSERT_EQ(remote_line_priority(RemoteLine::kMalformed, LOG_ERR, "10.0.0.1", 8000), LOG_ERR);
  EXPECT_EQ(remote_line_priority(RemoteLine::kMalformed, LOG_ERR, "10.0.0.2", 8001), LOG_DEBUG);
  EXPECT_EQ(remote_line_priority(RemoteLine::kUnlistedHost, LOG_WARNING, "10.0.0.3", 8002),
            LOG_WARNING);
  EXPECT_EQ(remote_line_priority(RemoteLine::kMalformed, LOG_ERR, "10.0.0.4", 8003), LOG_DEBUG);
  remote_lines_report();
  EXPECT_EQ(log.at(LOG_NOTICE),
            std::vector<std::string>{"notice: stats(): RX: suppressed 2 lines about malformed "
                                     "datagrams, unknown types or unlisted hosts (last from "
                                     "10.0.0.4:8003)"});

  log.clear();
  EXPECT_EQ(remote_line_priority(RemoteLine::kMalformed, LOG_ERR, "10.0.0.5", 8004), LOG_ERR);
  remote_lines_report();  // nothing left out: no notice
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

}  // namespace
