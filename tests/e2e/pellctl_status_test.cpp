// pellctl status against a real daemon: running, stopped, killed, and never
// started; with and without its metrics file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "daemon.hpp"
#include "other_user.hpp"
#include "process.hpp"
#include "store_tree.hpp"
#include "temp_dir.hpp"
#include "version.hpp"

namespace {

// Runs the real pellctl binary against a daemon's configuration and checks its exit status and its
// text or JSON output. Each test builds its daemon from the fixture's options, starts it, then
// changes its state step by step and asks for the status again. The expected exit status is 0
// while the daemon runs, 1 once it is gone but its pid file remains, and 3 when that file is gone
// too.
RunResult pellctl(const std::string& config, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {PELLCTL_BIN, "-C", config};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv);
}

// The newlines added on both sides make this a whole-line match, the first line included: "pelld:
// not running" does not match "pelld: not running, pid file remains". A last line without its
// newline is not found.
bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

class PellctlStatus : public ::testing::Test {
 protected:
  Daemon::Options options(bool with_metrics) {
    Daemon::Options o;
    // Given out of order on purpose of the checks below, which expect 7 before 42: numeric order,
    // where text order would put "42" first.
    o.local_nodes = {"42", "7"};
    o.extra_config = "fence_check = /bin/true\nping_interval = 3600\nheartbeat_interval = 3600\n";
    if (with_metrics) o.extra_config += "metrics_file = " + metrics_ + "\nmetrics_interval = 1\n";
    return o;
  }
  // The file is written in the loop's first pass, right after start.
  bool metrics_written() {
    // Polls for at most 200 * 50 ms = 10 s; the final check decides the result, so a timeout
    // returns false.
    for (int i = 0; i < 200 && !path_exists(metrics_); i++) usleep(50000);
    return path_exists(metrics_);
  }

  // Must stay declared before metrics_, whose initializer uses this directory.
  TempDir textfile_;
  const std::string metrics_ = textfile_ / "pelld.prom";
};

TEST_F(PellctlStatus, RunningThenStopped) {
  Daemon daemon(options(true));
  ASSERT_TRUE(daemon.start()) << daemon.log();
  ASSERT_TRUE(metrics_written());
  const std::string pid = std::to_string(daemon.process().pid());

  RunResult r = pellctl(daemon.config_path(), {"status"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string port = "127.0.0.1:" + std::to_string(daemon.ctrl_port());
  for (const std::string& line :
       {std::string("pelld: running"),
        "pid file: " + daemon.dir() + "/pelld.pid (held, pid " + pid + ")",
        "control port: " + port + " accepts", "version: " + std::string(kPelldVersion),
        std::string("local nodes: 7 42")})
    EXPECT_TRUE(has_line(r.out, line)) << line << "\n" << r.out;
  EXPECT_NE(r.out.find("\nlast ping round: 20"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\ndatagrams_dropped: 0\n"), std::string::npos) << r.out;
  // Every fence outcome the daemon counts, in its own word.
  const std::string file = read_file(metrics_);
  const std::string family = "\npelld_fence_checks_total{outcome=\"";
  size_t outcomes = 0;
  for (size_t at = file.find(family); at != std::string::npos; at = file.find(family, at + 1)) {
    const size_t start = at + family.size();
    const std::string word = file.substr(start, file.find('"', start) - start);
    EXPECT_TRUE(has_line(r.out, "fence_checks_" + word + ": 0")) << word << "\n" << r.out;
    outcomes++;
  }
  EXPECT_GE(outcomes, 7u) << file;

  RunResult j = pellctl(daemon.config_path(), {"status", "--json"});
  EXPECT_EQ(j.status, 0);
  nlohmann::json doc = nlohmann::json::parse(j.out);
  EXPECT_EQ(doc["running"], true);
  EXPECT_EQ(doc["pid_file"]["pid"], daemon.process().pid());
  EXPECT_EQ(doc["control_port"]["accepts"], true);
  EXPECT_EQ(doc["metrics"]["version"], kPelldVersion);
  EXPECT_EQ(doc["local_nodes"], (std::vector<unsigned>{7, 42}));

  ASSERT_EQ(daemon.stop(), 0);
  r = pellctl(daemon.config_path(), {"status"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(has_line(r.out, "pelld: not running, pid file remains")) << r.out;
  EXPECT_TRUE(
      has_line(r.out, "pid file: " + daemon.dir() + "/pelld.pid (not held, names pid " + pid + ")"))
      << r.out;
  EXPECT_TRUE(has_line(r.out, "control port: " + port + " does not accept")) << r.out;
  // What the daemon wrote last is still shown, with its age.
  EXPECT_TRUE(has_line(r.out, "version: " + std::string(kPelldVersion))) << r.out;
  EXPECT_NE(r.out.find(" s (the daemon is not running: the figures are from its last write)\n"),
            std::string::npos)
      << r.out;
}

// A daemon that holds its pid file and whose control port accepts, but whose
// loop makes no passes (stopped here, as a fence check without a time limit
// stops it), is not responding once its metrics file is 3 intervals old.
TEST_F(PellctlStatus, StuckDaemonIsNotResponding) {
  Daemon daemon(options(true));
  ASSERT_TRUE(daemon.start()) << daemon.log();
  ASSERT_TRUE(metrics_written());
  daemon.process().signal(SIGSTOP);
  sleep(5);  // past 3 x metrics_interval (1 s), whole seconds as the file has them
  RunResult r = pellctl(daemon.config_path(), {"status"});
  RunResult j = pellctl(daemon.config_path(), {"status", "--json"});
  daemon.process().signal(SIGCONT);
  EXPECT_EQ(r.status, 4) << r.out;
  EXPECT_TRUE(has_line(r.out, "pelld: not responding")) << r.out;
  EXPECT_TRUE(has_line(r.out, "control port: 127.0.0.1:" + std::to_string(daemon.ctrl_port()) +
                                  " accepts"))
      << r.out;
  EXPECT_NE(r.out.find(" s (over 3 x metrics_interval of 1 s: the daemon's loop is stuck)\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(j.status, 4);
  nlohmann::json doc = nlohmann::json::parse(j.out);
  EXPECT_EQ(doc["state"], "not responding");
  EXPECT_EQ(doc["running"], true);
  EXPECT_EQ(doc["responding"], false);
  EXPECT_GE(doc["metrics"]["age_seconds"].get<int>(), 4);

  // Let go, it writes again and responds.
  bool recovered = false;
  for (int i = 0; i < 100 && !recovered; i++, usleep(100000))
    recovered = pellctl(daemon.config_path(), {"status"}).status == 0;
  EXPECT_TRUE(recovered);
}

// A killed daemon leaves its pid file but not its lock; without the file
// the daemon is simply not running.
TEST_F(PellctlStatus, KilledThenGone) {
  Daemon daemon(options(false));
  ASSERT_TRUE(daemon.start()) << daemon.log();
  RunResult r = pellctl(daemon.config_path(), {"status"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has_line(r.out, "metrics: not available (metrics_file is not set)")) << r.out;
  EXPECT_TRUE(has_line(r.out, "responding: unknown (metrics_file is not set)")) << r.out;

  daemon.process().signal(SIGKILL);
  EXPECT_EQ(daemon.process().wait_exit(), 128 + SIGKILL);
  r = pellctl(daemon.config_path(), {"status", "--json"});
  EXPECT_EQ(r.status, 1) << r.out;
  nlohmann::json doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["state"], "not running, pid file remains");
  EXPECT_EQ(doc["pid_file"]["held"], false);
  EXPECT_EQ(doc["metrics"]["available"], false);

  ASSERT_EQ(unlink((daemon.dir() + "/pelld.pid").c_str()), 0);
  r = pellctl(daemon.config_path(), {"status"});
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_TRUE(has_line(r.out, "pelld: not running")) << r.out;
  EXPECT_TRUE(has_line(r.out, "pid file: " + daemon.dir() + "/pelld.pid (none)")) << r.out;
}

// A local user who holds a lock on the pid file while the daemon is down
// neither keeps the next start from happening nor makes status say
// "running": the daemon's lock is on a file beside it that only root opens.
TEST_F(PellctlStatus, AUserLockingThePidFileChangesNothing) {
  if (std::string why = other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  Daemon daemon(options(false));
  ASSERT_EQ(chmod(daemon.dir().c_str(), 0755), 0);
  ASSERT_TRUE(daemon.start()) << daemon.log();
  const std::string pid_file = daemon.dir() + "/pelld.pid";
  const std::string lock_file = pid_file + ".lock";
  struct stat st;
  ASSERT_EQ(lstat(lock_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(daemon.stop(), 0);

  // Opened read-only, as anyone may a file of mode 0644.
  OtherUserProcess user([&] {
    int fd = open(pid_file.c_str(), O_RDONLY | O_CLOEXEC);
    return fd >= 0 && flock(fd, LOCK_EX) == 0;
  });
  RunResult r = pellctl(daemon.config_path(), {"status"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(has_line(r.out, "pelld: not running, pid file remains")) << r.out;

  ASSERT_TRUE(daemon.start()) << daemon.log();
  EXPECT_EQ(read_file(pid_file), std::to_string(daemon.process().pid()) + "\n");
  r = pellctl(daemon.config_path(), {"status"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has_line(r.out, "pid file: " + pid_file + " (held, pid " +
                                  std::to_string(daemon.process().pid()) + ")"))
      << r.out;
  // A user who may not open the instance lock goes by the pid in the pid file.
  const std::vector<std::string> as_user =
      as_other_user({PELLCTL_BIN, "-C", daemon.config_path(), "status"});
  r = run_program(as_user);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has_line(r.out, "pelld: running")) << r.out;
  EXPECT_EQ(daemon.stop(), 0);
  r = run_program(as_user);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(has_line(r.out, "pelld: not running, pid file remains")) << r.out;
}

// The metrics file's directory may belong to another user (on Debian,
// `prometheus`): one replaced by a link to a directory only root may write
// gets nothing written through it, and a FIFO in place of the file does not
// hold pellctl status.
TEST_F(PellctlStatus, MetricsFilesAreNeverReachedThroughALinkNorWaitedOn) {
  const std::string collector = textfile_ / "collector", file = collector + "/pelld.prom";
  const std::string root_only = textfile_ / "root-only";
  ASSERT_EQ(mkdir(collector.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(root_only.c_str(), 0700), 0);
  Daemon::Options o = options(false);
  o.extra_config += "metrics_file = " + file + "\nmetrics_interval = 1\n";
  Daemon daemon(o);
  ASSERT_TRUE(daemon.start()) << daemon.log();
  for (int i = 0; i < 200 && !path_exists(file); i++) usleep(50000);
  ASSERT_TRUE(path_exists(file));

  ASSERT_EQ(rename(collector.c_str(), (textfile_ / "old").c_str()), 0);
  ASSERT_EQ(symlink(root_only.c_str(), collector.c_str()), 0);
  EXPECT_TRUE(daemon.wait_for("cannot create a temporary file next to " + file +
                              ": Not a directory"))
      << daemon.log();
  ASSERT_EQ(daemon.stop(), 0);
  EXPECT_EQ(tree_map(root_only), (std::map<std::string, std::string>{}));

  ASSERT_EQ(unlink(collector.c_str()), 0);
  ASSERT_EQ(mkdir(collector.c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(file.c_str(), 0644), 0);
  RunResult r = pellctl(daemon.config_path(), {"status"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(has_line(r.out, "metrics: not available (" + file + " is not a regular file)"))
      << r.out;
}

}  // namespace
