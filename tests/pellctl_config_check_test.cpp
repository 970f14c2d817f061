// pellctl config-check: a table of broken configurations, each with the line
// it must print and the exit status; ports held by the running daemon pass.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "daemon.hpp"
#include "ports.hpp"
#include "process.hpp"
#include "temp_dir.hpp"

namespace {

// Replaces every "{name}" of `vars` in `text`.
std::string expand(std::string text, const std::vector<std::pair<std::string, std::string>>& vars) {
  // The search starts afresh after each replacement, so a value must not contain its own "{name}"
  // or the loop would not end. With tmp = /t/x, "{tmp}/keys" becomes "/t/x/keys"; a name not in
  // `vars` stays as it is.
  for (const auto& [name, value] : vars) {
    const std::string key = "{" + name + "}";
    for (size_t at; (at = text.find(key)) != std::string::npos;)
      text.replace(at, key.size(), value);
  }
  return text;
}

// Findings of the check arrive in `out`; a configuration that cannot even be loaded is reported in
// `err`.
RunResult config_check(const std::string& config) {
  return run_program({PELLCTL_BIN, "-C", config, "config-check"});
}

// A clean host: unicast on lo, free ports, a store with the local node's
// entry, a listed peer, an executable fence program, no authentication.
class ConfigCheck : public ::testing::Test {
 protected:
  // The pieces must agree: local_nodes lists 17, so the store needs Node/17, or each run would
  // print an extra warning.
  ConfigCheck() {
    std::filesystem::create_directories(tmp_ / "db/Node/17");
    write_file(tmp_ / "local_nodes", "17\n");
    write_file(tmp_ / "unicast_hosts", "127.0.0.1\n");
    write_script(tmp_ / "quorumgate", "exit 0");
    // The ports are merely reserved as numbers; the test about held ports binds them itself.
    udp_port_ = kernel_port(SOCK_DGRAM);
    tcp_port_ = kernel_port(SOCK_STREAM);
  }

  // Ends with a newline so that a test can append lines. An appended line for a key set here takes
  // effect over the earlier one, which is how the cases below break a single setting.
  std::string base() const {
    return "unicast_mode = 1\nbind_interface = lo\nbind_port = " + std::to_string(udp_port_) +
           "\nctrl_port = " + std::to_string(tcp_port_) + "\nwork_directory = " + (tmp_ / "db") +
           "\nlocal_nodes = " + (tmp_ / "local_nodes") +
           "\nunicast_hosts = " + (tmp_ / "unicast_hosts") +
           "\nfence_check = " + (tmp_ / "quorumgate") + "\npid_file = " + (tmp_ / "pelld.pid") +
           "\n";
  }

  // The directory and the ports differ from run to run, so the tables write {tmp}, {udp} and {tcp}
  // and expand fills them in.
  std::vector<std::pair<std::string, std::string>> vars() const {
    return {{"tmp", tmp_.path()},
            {"udp", std::to_string(udp_port_)},
            {"tcp", std::to_string(tcp_port_)}};
  }

  TempDir tmp_;
  int udp_port_ = 0;
  int tcp_port_ = 0;
};

// The baseline for the table below: as the unchanged configuration prints nothing, a line printed
// there is due to what the case changed.
TEST_F(ConfigCheck, CleanConfigurationPrintsNothing) {
  write_file(tmp_ / "pelld.conf", base());
  RunResult r = config_check(tmp_ / "pelld.conf");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(ConfigCheck, EachBrokenConfigurationPrintsItsLine) {
  // `extra`, `file` and `line` go through expand; `content` is written as it stands.
  struct Case {
    const char* name;
    std::string extra;  // more lines after the clean configuration
    std::string file;   // a file to write first ("" for none): path, then content
    std::string content;
    std::string line;  // the one line printed
    // 1 when the line is a warning, 2 when it is an error.
    int status;
  };
  const Case cases[] = {
      {"interval with a unit", "heartbeat_interval = 30s\n", "", "",
       "warning: heartbeat_interval value `30s' is taken as 30", 1},
      {"minutes read as seconds", "ping_interval = 2m\n", "", "",
       "warning: ping_interval value `2m' is taken as 2", 1},
      {"word for a number", "unicast_mode = yes\nmulticast_address = 224.1.1.1\n", "", "",
       "warning: unicast_mode value `yes' is taken as 0", 1},
      {"missing interface", "bind_interface = nosuch0\n", "", "",
       "error: bind_interface nosuch0: no such interface", 2},
      {"unicast group", "unicast_mode = 0\nmulticast_address = 10.0.0.1\n", "", "",
       "error: multicast_address 10.0.0.1 is not a multicast address", 2},
      {"group that does not parse", "unicast_mode = 0\nmulticast_address = 224.1.1.1,bogus\n", "",
       "", "error: multicast_address `bogus' is not an IPv4 address", 2},
      {"control address by name", "ctrl_address = localhost\n", "", "",
       "error: ctrl_address `localhost' is not an IPv4 address", 2},
      {"work directory that cannot be made", "work_directory = {tmp}/none/db\n", "", "",
       "error: work_directory {tmp}/none/db cannot be made: {tmp}/none: No such file or "
       "directory",
       2},
      {"local node without store entry", "", "{tmp}/local_nodes", "17\n42\n",
       "warning: local node 42 has no store entry {tmp}/db/Node/42", 1},
      {"malformed local nodes file", "", "{tmp}/local_nodes", "17\nnode\n",
       "error: local_nodes: malformed file {tmp}/local_nodes", 2},
      {"malformed unicast host", "", "{tmp}/unicast_hosts", "10.0.0.256\n",
       "error: unicast_hosts: malformed unicast address `10.0.0.256' in {tmp}/unicast_hosts", 2},
      {"missing fence program", "fence_check = {tmp}/nothing\n", "", "",
       "warning: fence_check {tmp}/nothing is not executable: No such file or directory", 1},
      {"missing key file", "auth_mode = required\nauth_key_file = {tmp}/keys\n", "", "",
       "error: auth_key_file: open({tmp}/keys): No such file or directory", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are restored in each round before the case may replace one; otherwise node 42 of
    // one case would add its warning to the cases after it.
    write_file(tmp_ / "local_nodes", "17\n");
    write_file(tmp_ / "unicast_hosts", "127.0.0.1\n");
    if (!c.file.empty()) write_file(expand(c.file, vars()), c.content);
    write_file(tmp_ / "pelld.conf", base() + expand(c.extra, vars()));

    RunResult r = config_check(tmp_ / "pelld.conf");
    // The whole output is compared, so a second finding fails the case too.
    EXPECT_EQ(r.out, expand(c.line, vars()) + "\n");
    EXPECT_EQ(r.status, c.status);
  }
}

TEST_F(ConfigCheck, PortsHeldByAnotherProcessAreErrors) {
  // The test process holds the ports itself, which makes it the other process from pellctl's point
  // of view.
  int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  // The UDP port is taken on all addresses, the TCP port further down on loopback only, the
  // address that the expected ctrl_port line names.
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  sa.sin_port = htons(static_cast<uint16_t>(udp_port_));
  ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(tcp_port_));
  ASSERT_EQ(bind(tcp, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(listen(tcp, 1), 0);
  // No pid file: no running daemon holds them.
  write_file(tmp_ / "pelld.conf", base());

  // Both sockets must stay open until this run has ended. The two lines expected show that the
  // first port error does not stop the check of the second.
  RunResult r = config_check(tmp_ / "pelld.conf");
  EXPECT_EQ(r.out, expand("error: bind_port {udp}/udp: in use by another process\n"
                          "error: ctrl_port 127.0.0.1:{tcp}/tcp: in use by another process\n",
                          vars()));
  EXPECT_EQ(r.status, 2);
  close(udp);
  close(tcp);
}

TEST_F(ConfigCheck, PortsHeldByTheRunningDaemonPass) {
  Daemon::Options options;
  options.unicast_hosts = {"127.0.0.1"};
  // Points the daemon's configuration at the fixture's executable script, so that no fence_check
  // warning spoils the exit status of 0.
  options.extra_config = "fence_check = " + (tmp_ / "quorumgate") + "\n";
  Daemon daemon(options);
  ASSERT_TRUE(daemon.start()) << daemon.log();

  // Reads the very file the daemon was started with, and runs between start and stop, while the
  // daemon holds its ports.
  RunResult r = config_check(daemon.config_path());
  // Checked apart from the status so that a failure tells a port conflict from some other finding.
  EXPECT_EQ(r.out.find("in use"), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(daemon.stop(), 0);
}

TEST_F(ConfigCheck, ConfigurationTheDaemonRefusesGivesItsLine) {
  // The valid bind_port from base() does not help: the later 0 is refused while loading, so the
  // message goes to standard error and no finding is printed.
  write_file(tmp_ / "pelld.conf", base() + "bind_port = 0\n");
  RunResult r = config_check(tmp_ / "pelld.conf");
  EXPECT_EQ(r.err, "error: config_load(): Incorrect bind_port value: 0\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 2);
}

}  // namespace
