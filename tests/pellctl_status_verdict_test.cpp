// pellctl status without a daemon: what it makes of the pid file's lock and
// of the age of the daemon's metrics file.
#include <gtest/gtest.h>

#include <string>

#include "status.hpp"

namespace pellctl {
namespace {

// Fills DaemonStatus by hand, without a process or a file, and checks the exit code and the first
// two lines of text derived from it. A held pid file is needed for running; the age of the metrics
// then decides between running and not responding.
TEST(StatusVerdict, MetricsAgeAgainstThreeIntervals) {
  struct Case {
    const char* name;
    bool held;
    bool metrics;
    time_t age;
    int interval;
    int exit;
    const char* state;
    const char* freshness;  // the line status prints after its first, or ""
  };
  // The limit is inclusive: with an interval of 15, an age of 45 still passes and 46 does not.
  const Case cases[] = {
      {"fresh", true, true, 2, 15, kStatusRunning, "running", "metrics age: 2 s\n"},
      {"at three intervals", true, true, 45, 15, kStatusRunning, "running", "metrics age: 45 s\n"},
      {"past three intervals", true, true, 46, 15, kStatusUnknown, "not responding",
       "metrics age: 46 s (over 3 x metrics_interval of 15 s: the daemon's loop is stuck)\n"},
      {"running without metrics_file", true, false, 0, 0, kStatusRunning, "running",
       "responding: unknown (metrics_file is not set)\n"},
      {"stopped, old figures", false, true, 600, 15, kStatusDeadPidFile,
       "not running, pid file remains",
       "metrics age: 600 s (the daemon is not running: the figures are from its last write)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonStatus s;
    // A fixed time makes each age exact, since written is now minus age.
    s.now = 1700000000;
    s.pid_file_exists = true;
    s.pid_file_held = c.held;
    s.pid = 77;
    if (c.metrics) {
      s.metrics_file = "/run/pelld.prom";
      DaemonMetrics m;
      m.version = "1";
      m.written = s.now - c.age;
      m.interval = c.interval;
      s.metrics = m;
    }
    EXPECT_EQ(status_exit(s), c.exit);
    const std::string text = status_text(s);
    // Without a newline, npos + 1 wraps to 0 and the whole text is compared.
    const std::string second = text.substr(text.find('\n') + 1);
    EXPECT_EQ(second.substr(0, second.find('\n') + 1), c.freshness) << text;
    EXPECT_EQ(text.substr(0, text.find('\n')), std::string("pelld: ") + c.state);
  }
}

}  // namespace
}  // namespace pellctl
