// The daemon binary as an operator meets it: options, configuration errors,
// work directory and pid file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "ports.hpp"
#include "process.hpp"
#include "temp_dir.hpp"
#include "version.hpp"

namespace {

const std::string kPelld = PELLD_BIN;

// A configuration that keeps the daemon on loopback and inside `dir`.
std::string config_in(const TempDir& dir, const std::string& extra = "") {
  std::string conf = dir / "pelld.conf";
  int port = kernel_port(SOCK_DGRAM);
  int ctrl_port = kernel_port(SOCK_STREAM);
  write_file(conf,
             "work_directory = " + (dir / "db") + "\npid_file = " + (dir / "pelld.pid") +
                 "\nlocal_nodes = " + (dir / "local_nodes") +
                 "\nunicast_hosts = " + (dir / "unicast_hosts") +
                 "\nunicast_mode = 1\nbind_interface = lo\nbind_port = " + std::to_string(port) +
                 "\nctrl_port = " + std::to_string(ctrl_port) + "\n" + extra);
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

TEST(PelldCli, VersionOption) {
  RunResult r = run_program({kPelld, "-V", "-C", "/nonexistent/pelld.conf"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "pelld " + std::string(kPelldVersion) + "\n");
  EXPECT_EQ(r.err, "");
}

// A socket of this test bound to 127.0.0.1 (or every address) on `port`.
int bound_socket(int type, int port, bool any) {
  int so = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
  if (bind(so, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      (type == SOCK_STREAM && listen(so, 1) != 0)) {
    close(so);
    return -1;
  }
  return so;
}

// A start-up step that fails because of one setting: the step's own line,
// then one naming the setting, its value and what was tried with it.
TEST(PelldCli, StartUpFailuresNameTheirSetting) {
  TempDir dir;
  const int udp = kernel_port(SOCK_DGRAM), tcp = kernel_port(SOCK_STREAM);
  struct Case {
    const char* name;
    std::string extra;
    int held_type;  // a port this test holds meanwhile; 0: none
    std::string step, named;
  };
  const std::string pid_dir = dir / "none";
  const Case cases[] = {
      {"missing interface", "bind_interface = nosuch0\n", 0, "ioctl(SIOCGIFADDR)",
       "error: controller_thread_loop(): Cannot start with bind_interface = nosuch0\n"},
      {"UDP port in use", "bind_port = " + std::to_string(udp) + "\n", SOCK_DGRAM,
       "bind(0.0.0.0:" + std::to_string(udp) + "): Address already in use",
       "error: controller_thread_loop(): Cannot start with bind_port = " + std::to_string(udp) +
           " (UDP 0.0.0.0:" + std::to_string(udp) + ")\n"},
      {"control port in use", "ctrl_port = " + std::to_string(tcp) + "\n", SOCK_STREAM,
       "Address already in use",
       "error: controller_thread_loop(): Cannot start with ctrl_port = " + std::to_string(tcp) +
           " (TCP 127.0.0.1:" + std::to_string(tcp) + ", ctrl_address)\n"},
      {"pid file that cannot be made", "pid_file = " + pid_dir + "/pelld.pid\n", 0,
       "No such file or directory",
       "error: main(): Cannot start with pid_file = " + pid_dir + "/pelld.pid\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int held = -1;
    if (c.held_type != 0) {
      held = bound_socket(c.held_type, c.held_type == SOCK_DGRAM ? udp : tcp,
                          c.held_type == SOCK_DGRAM);
      ASSERT_GE(held, 0) << strerror(errno);
    }
    RunResult r = run_program({kPelld, "-d", "-C", config_in(dir, c.extra)});
    if (held >= 0) close(held);
    EXPECT_EQ(r.status, 1) << r.err;
    const size_t step = r.err.find(c.step), named = r.err.find(c.named);
    EXPECT_NE(step, std::string::npos) << r.err;
    EXPECT_NE(named, std::string::npos) << r.err;
    EXPECT_LT(step, named) << r.err;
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
  EXPECT_NE(r.err.find("error: mkdir(" + (dir / "file") +
                       "/db): Not a directory\n"
                       "error: main(): Cannot start with work_directory = " +
                       (dir / "file") + "/db\n"),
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
  // Stop it only once its signal handlers are in place.
  EXPECT_TRUE(pelld.wait_for("Waiting...")) << pelld.err();
  pelld.signal(SIGTERM);
  EXPECT_EQ(pelld.wait_exit(), 0) << pelld.err();
  // Never removed by the daemon.
  EXPECT_EQ(read_file(dir / "pelld.pid"), expected);
  EXPECT_TRUE(path_exists(dir / "db"));
}

// The pid the file names once a daemon has written it; 0 if none within 5 s.
pid_t pid_in(const std::string& path) {
  for (int i = 0; i < 100; i++, usleep(50000)) {
    std::string text = path_exists(path) ? read_file(path) : "";
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stoi(text));
  }
  return 0;
}

// A second daemon started by mistake, in the foreground or not, finds the
// pid file held, says by whom, and leaves without touching it.
TEST(PelldCli, SecondDaemonLeavesTheRunningOnesPidFileAlone) {
  TempDir dir;
  std::string conf = config_in(dir);
  Background first({kPelld, "-d", "-d", "-C", conf});
  ASSERT_TRUE(first.wait_for("Waiting...")) << first.err();
  const std::string pid_file = dir / "pelld.pid";
  const std::string expected = std::to_string(first.pid()) + "\n";
  ASSERT_EQ(read_file(pid_file), expected);
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{kPelld, "-d", "-d", "-C", conf},
        std::vector<std::string>{kPelld, "-C", conf}}) {
    RunResult second = run_program(argv);
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("error: pid file " + pid_file + " is held by pid " +
                              std::to_string(first.pid()) + "\n"),
              std::string::npos)
        << second.err;
    EXPECT_EQ(second.err.find("BIND"), std::string::npos) << second.err;
    EXPECT_EQ(read_file(pid_file), expected);
  }
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(), 0) << first.err();
}

// Detached, the daemon that remains holds the lock beside its pid file; once
// it has stopped the lock is free for the next one.
TEST(PelldCli, DetachedDaemonHoldsItsPidFile) {
  TempDir dir;
  std::string conf = config_in(dir);
  const std::string pid_file = dir / "pelld.pid";
  ASSERT_EQ(run_program({kPelld, "-C", conf}).status, 0);
  pid_t daemon = pid_in(pid_file);
  ASSERT_GT(daemon, 0);
  int fd = open((pid_file + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), -1) << "the detached daemon holds the lock";
  EXPECT_EQ(errno, EWOULDBLOCK);
  RunResult second = run_program({kPelld, "-C", conf});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("is held by pid " + std::to_string(daemon) + "\n"), std::string::npos)
      << second.err;

  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  for (int i = 0; i < 200 && kill(daemon, 0) == 0; i++) usleep(50000);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << "released when the daemon ended";
  close(fd);
  if (kill(daemon, 0) == 0) kill(daemon, SIGKILL);
}

}  // namespace
