// The daemon binary as an operator meets it: options, configuration errors,
// work directory and pid file.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "process.hpp"
#include "temp_dir.hpp"

namespace {

const std::string kPelld = PELLD_BIN;

// A configuration that keeps the daemon on loopback and inside `dir`.
std::string config_in(const TempDir& dir, const std::string& extra = "") {
  std::string conf = dir / "pelld.conf";
  int port = 20000 + getpid() % 20000;
  write_file(conf,
             "work_directory = " + (dir / "db") + "\npid_file = " + (dir / "pelld.pid") +
                 "\nlocal_nodes = " + (dir / "local_nodes") +
                 "\nunicast_hosts = " + (dir / "unicast_hosts") +
                 "\nunicast_mode = 1\nbind_interface = lo\nbind_port = " + std::to_string(port) +
                 "\nctrl_port = " + std::to_string(port + 1) + "\n" + extra);
  return conf;
}

TEST(PelldCli, UsageForHelpAndUnknownOptions) {
  for (const char* opt : {"-h", "-x"}) {
    SCOPED_TRACE(opt);
    // The configuration named after the option does not exist: it is never read.
    RunResult r = run_program({kPelld, opt, "-C", "/nonexistent/pelld.conf"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Usage: " + kPelld + " [-dh] [-C config]\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("fopen"), std::string::npos) << r.err;
  }
}

TEST(PelldCli, MissingConfigurationFile) {
  RunResult r = run_program({kPelld, "-d", "-C", "/nonexistent/pelld.conf"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "error: config_load(): fopen(/nonexistent/pelld.conf): No such file or directory\n");
}

TEST(PelldCli, BrokenConfigurationLine) {
  TempDir dir;
  std::string conf = config_in(dir, "bind_port = 80 # web\n");
  RunResult r = run_program({kPelld, "-d", "-C", conf});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: config_load(): Broken config line `bind_port = 80 # web'\n");
}

TEST(PelldCli, WorkDirectoryThatCannotBeMade) {
  TempDir dir;
  write_file(dir / "file", "");
  std::string conf = config_in(dir, "work_directory = " + (dir / "file") + "/db\n");
  RunResult r = run_program({kPelld, "-d", "-C", conf});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("error: mkdir(" + (dir / "file") + "/db): Not a directory\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(path_exists(dir / "pelld.pid"));
}

TEST(PelldCli, ForegroundWritesItsOwnPidAndTruncatesAnOldFile) {
  TempDir dir;
  std::string conf = config_in(dir, "syslog_facility = security\nsyslog_priority = err\n");
  write_file(dir / "pelld.pid", "1234567890123\nold content\n");
  Background pelld({kPelld, "-d", "-d", "-C", conf});
  std::string expected = std::to_string(pelld.pid()) + "\n";
  for (int i = 0; i < 100 && read_file(dir / "pelld.pid") != expected; i++) usleep(50000);
  EXPECT_EQ(read_file(dir / "pelld.pid"), expected);
  EXPECT_TRUE(pelld.wait_for(" syslog_facility=auth syslog_priority=err pid_file="));
  // The stop signal's handler is in place once the loop runs; before that SIGTERM kills.
  EXPECT_TRUE(pelld.wait_for("Waiting..."));
  pelld.signal(SIGTERM);
  EXPECT_EQ(pelld.wait_exit(), 0) << pelld.err();
  // Never removed by the daemon.
  EXPECT_EQ(read_file(dir / "pelld.pid"), expected);
  EXPECT_TRUE(path_exists(dir / "db"));
}

}  // namespace
