// pellctl's command line: usage errors, help and version, the daemon's own
// configuration handling, and the control commands with what they write to
// the control port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "control.hpp"
#include "open_fds.hpp"
#include "pellctl_fixture.hpp"

namespace {

// A listening TCP socket on 127.0.0.1 standing in for the control port.
class Listener {
 public:
  // The zeroed address leaves the port at 0, so the kernel picks a free one; it is known only
  // after bind, which is why getsockname comes last and overwrites `sa`.
  Listener() {
    so_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    // The backlog matters: the kernel completes a client's connection before anyone accepts it, so
    // a test can let pellctl run to its end and only then call accept_all, without a second
    // thread.
    if (bind(so_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || listen(so_, 4) != 0 ||
        getsockname(so_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(sa.sin_port);
  }
  // From here on a connect to this port is refused, which the tests of an unreachable control port
  // rely on.
  ~Listener() { close(so_); }
  int port() const { return port_; }
  // Everything one client wrote until it closed.
  std::string accept_all() {
    // Waits at most 5 seconds. A client that never connected yields a text equal to no expected
    // line, so the test fails instead of hanging in accept4.
    struct pollfd p = {so_, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return "<no connection>";
    int c = accept4(so_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string out;
    char buf[256];
    // A read of 0 means the client has closed; a line that arrives in several pieces is joined. A
    // client that kept its socket open would block this loop.
    for (ssize_t n; (n = read(c, buf, sizeof(buf))) > 0;) out.append(buf, static_cast<size_t>(n));
    close(c);
    return out;
  }

 private:
  int so_ = -1;
  int port_ = 0;
};

class Cli : public PellctlStore {
 protected:
  // The fixture's configuration with its control port at `port`.
  void control_port(int port) {
    // Appends to what the file holds already, so the store and local node settings stay in force.
    write_file(config(), read_file(config()) + "ctrl_port = " + std::to_string(port) + "\n");
  }
  // Passes the arguments just as given: a test that wants a particular configuration adds -C
  // itself.
  RunResult bare(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {PELLCTL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv);
  }
};

// `args` follow "-C config" on the command line; `why` is the message without the "pellctl: "
// prefix and the help hint.
struct UsageCase {
  std::vector<std::string> args;
  std::string why;
};

TEST_F(Cli, UsageErrorsExitTwoWithAOneLineHint) {
  // The node ids probe both ends of the range: 0 is below it and 4294967296 is 2^32, one past the
  // largest. "fifteen-chars-x" has 15 characters, one too many, while ".." is short enough but
  // still refused. The newline in the last case must come out as \x0a, or the error would take two
  // lines.
  const std::vector<UsageCase> cases = {
      {{}, "missing command"},
      {{"frobnicate"}, "unknown command frobnicate"},
      {{"--frob", "nodes"}, "unknown option --frob"},
      {{"nodes", "-C"}, "option -C needs a value"},
      {{"nodes", "extra"}, "nodes takes no arguments"},
      {{"check", "extra"}, "check takes no arguments"},
      {{"vdisks", "a/b"}, "not a vdisk uuid: a/b"},
      {{"metrics", "--json"}, "--json does not apply to metrics"},
      {{"nodes", "-o", "x"}, "-o applies to metrics only"},
      {{"ds-ping"}, "ds-ping takes NODE"},
      {{"single-vdisk-ping", "17"}, "single-vdisk-ping takes NODE VDISK"},
      {{"ds-ping", "0"}, "NODE must be a decimal node id (1 to 4294967295, no leading zeros): 0"},
      {{"ds-ping", "017"}, "NODE must be a decimal node id (1 to 4294967295, no leading zeros): 017"},
      {{"ds-ping", "4294967296"},
       "NODE must be a decimal node id (1 to 4294967295, no leading zeros): 4294967296"},
      {{"vdisk-deleted", "17", ".."},
       "VDISK must be a uuid of 1 to 14 printable characters, no blank or \"/\": .."},
      {{"vdisk-deleted", "17", "fifteen-chars-x"},
       "VDISK must be a uuid of 1 to 14 printable characters, no blank or \"/\": fifteen-chars-x"},
      {{"forget"}, "forget takes NODE..."},
      {{"forget", "17", "017"},
       "NODE must be a decimal node id (1 to 4294967295, no leading zeros): 017"},
      {{"nodes", "--force"}, "--force and --dry-run apply to forget only"},
      {{"single-vdisk-ping", "17", "a\nb"},
       "VDISK must be a uuid of 1 to 14 printable characters, no blank or \"/\": a\\x0ab"},
  };
  // A valid configuration goes first in each run, so the error can only come from the case's own
  // arguments; the empty case still has to report a missing command.
  for (const UsageCase& c : cases) {
    std::vector<std::string> args = {"-C", config()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = bare(args);
    EXPECT_EQ(r.status, 2) << c.why;
    EXPECT_EQ(r.err, "pellctl: " + c.why + " (see 'pellctl --help')\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Cli, VersionAndHelp) {
  RunResult r = bare({"--version"});
  EXPECT_EQ(r.out, "pellctl 0.9.0\n");
  EXPECT_EQ(r.status, 0);
  r = bare({"-h"});
  EXPECT_EQ(r.status, 0);
  // rfind with position 0 can match only at the very start, so this tests a prefix.
  EXPECT_EQ(r.out.rfind("usage: pellctl [-C config] [-w workdir] [--json] COMMAND [ARGS]\n", 0), 0u);
  for (const char* command : {"nodes", "datastores", "vdisks", "show", "check", "metrics", "forget",
                              "single-vdisk-ping", "ds-ping", "vdisk-deleted"}) {
    // The two leading blanks look for the command as an indented entry of the list, not as a word
    // somewhere in the text.
    EXPECT_NE(r.out.find(std::string("  ") + command), std::string::npos) << command;
    RunResult one = bare({command, "-h"});
    EXPECT_EQ(one.status, 0) << command;
    EXPECT_EQ(one.out.find("usage: pellctl "), 0u) << command;
    EXPECT_NE(one.out.find(command), std::string::npos) << command;
  }
}

// Errors of the configuration are the daemon's own lines.
TEST_F(Cli, ConfigurationErrorsAsTheDaemonPrintsThem) {
  RunResult r = bare({"-C", tmp_ / "absent.conf", "nodes"});
  EXPECT_EQ(r.err, "error: config_load(): fopen(" + (tmp_ / "absent.conf") +
                       "): No such file or directory\n");
  EXPECT_EQ(r.status, 2);
  // The first line is accepted, so the error is about the second: a remark indented by blanks is a
  // broken line, and the message quotes it with its blanks.
  write_file(tmp_ / "bad.conf", "work_directory = /x\n  # remark\n");
  r = bare({"-C", tmp_ / "bad.conf", "nodes"});
  EXPECT_EQ(r.err, "error: config_load(): Broken config line `  # remark'\n");
  EXPECT_EQ(r.status, 2);
  write_file(tmp_ / "bad.conf", "heartbeat_interval = 3601\n");
  r = bare({"-C", tmp_ / "bad.conf", "nodes"});
  EXPECT_EQ(r.err, "error: config_load(): Incorrect heartbeat_interval value: 3601\n");
}

// -w overrides work_directory; without -C, a missing default file is fine
// when -w is given.
TEST_F(Cli, WorkDirectoryOption) {
  // The configured store does not exist, so the runs with -w can succeed only if the option wins
  // over the file.
  write_file(config(), "work_directory = /nonexistent\nlocal_nodes = " + (tmp_ / "local_nodes") +
                           "\n");
  RunResult r = pellctl({"-w", work(), "--json", "nodes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"work_directory\": \"" + work() + "\""), std::string::npos);
  // No -C here: finding D in the output shows that the store named by -w was really read.
  r = bare({"-w", work(), "datastores"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(D), std::string::npos);
  // The same configuration without -w must fail, which proves the override above did the work. An
  // unreadable store exits 1, whereas a configuration that cannot be loaded exits 2.
  r = pellctl({"nodes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pellctl: cannot read the store: cannot open /nonexistent: No such file or directory\n");
}

// Each read command shows its own parts of the store, in its table and in its
// JSON document alike.
TEST_F(Cli, EachReadCommandShowsItsOwnParts) {
  struct Case {
    const char* command;
    bool nodes, datastores, vdisks;
  };
  const Case cases[] = {
      {"nodes", true, false, false},
      {"datastores", false, true, false},
      {"vdisks", false, false, true},
      {"show", true, true, true},
  };
  // A column heading that only that part's table has.
  const std::pair<const char*, const char*> parts[] = {
      {"nodes", "LAST-PING"}, {"datastores", "REPLICAS"}, {"vdisks", "SECTORS"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Must keep the order of `parts`, because the loop below pairs the two arrays by index.
    const bool wanted[] = {c.nodes, c.datastores, c.vdisks};
    RunResult table = pellctl({c.command});
    RunResult doc = pellctl({"--json", c.command});
    // Stop here if a run failed: parsing the output of a failed run would throw and hide the real
    // error.
    ASSERT_EQ(table.status, 0) << table.err;
    ASSERT_EQ(doc.status, 0) << doc.err;
    const nlohmann::json json = nlohmann::json::parse(doc.out);
    for (size_t i = 0; i < std::size(parts); i++) {
      // Comparing two booleans checks absence as well as presence: "nodes" fails if REPLICAS turns
      // up, just as it does if LAST-PING is missing.
      EXPECT_EQ(table.out.find(parts[i].second) != std::string::npos, wanted[i]) << parts[i].first;
      EXPECT_EQ(json.contains(parts[i].first), wanted[i]) << parts[i].first;
    }
  }
}

TEST_F(Cli, VDisksNamedButNotHeld) {
  // One unknown name makes the exit status 1 but does not suppress the row of the vdisk that is
  // held.
  RunResult r = pellctl({"vdisks", S, "nothere"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pellctl: no vdisk nothere in the store\n");
  EXPECT_NE(r.out.find(S), std::string::npos);
  // The newline before and the blank after pin the uuid to the first column of a row. V was not
  // asked for, so no row may start with it.
  EXPECT_NE(r.out.find("\n" + S + " "), std::string::npos);
  EXPECT_EQ(r.out.find("\n" + V + " "), std::string::npos);
  // None of them held: the errors and no table.
  r = pellctl({"vdisks", "nothere"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pellctl: no vdisk nothere in the store\n");
  EXPECT_EQ(r.out, "");
}

struct ControlCase {
  std::vector<std::string> args;
  std::string line;
};

// Each command writes exactly the line of the daemon's grammar.
TEST_F(Cli, ControlCommandsWriteTheirLine) {
  Listener port;
  control_port(port.port());
  // The hyphens of the command name become underscores on the wire, and the arguments follow
  // unchanged, separated by single blanks.
  const std::vector<ControlCase> cases = {
      {{"single-vdisk-ping", A, V}, "single_vdisk_ping " + A + " " + V + "\n"},
      {{"ds-ping", A}, "ds_ping " + A + "\n"},
      {{"vdisk-deleted", A, S}, "vdisk_deleted " + A + " " + S + "\n"},
  };
  // One listener serves all the cases: each run makes its own connection, which accept_all drains
  // before the next run starts.
  for (const ControlCase& c : cases) {
    RunResult r = pellctl(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    // A is a local node, so unlike B in the next test it causes no warning.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(port.accept_all(), c.line);
  }
}

// A node the daemon would ignore is sent anyway, with a warning.
TEST_F(Cli, NodeNotListedLocallyIsWarnedAbout) {
  Listener port;
  control_port(port.port());
  RunResult r = pellctl({"ds-ping", B});
  // The warning alone does not change the exit status, since the line is still delivered.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "pellctl: warning: node " + B + " is not listed in " + (tmp_ / "local_nodes") +
                       ": pelld will ignore the command\n");
  EXPECT_EQ(port.accept_all(), "ds_ping " + B + "\n");
}

TEST_F(Cli, NothingListeningExitsOne) {
  // Declared outside the block because the number must outlive the listener, whose destructor
  // closes the port at the inner brace.
  int port;
  {
    Listener gone;  // a port that was free a moment ago and is closed now
    port = gone.port();
  }
  control_port(port);
  RunResult r = pellctl({"ds-ping", A});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pellctl: cannot reach the pelld control port 127.0.0.1:" + std::to_string(port) +
                       ": Connection refused (is pelld running?)\n");
}

// The library's sender, refused and then delivered: it closes its socket
// either way.
TEST_F(Cli, ControlLineClosesItsSocketEitherWay) {
  int refused;
  {
    Listener gone;
    refused = gone.port();
  }
  const std::string line = "ds_ping " + A + "\n";
  // Counted after the first listener has gone, so a difference after the call can only be a
  // descriptor the sender left open.
  const size_t fds = open_fd_count();
  std::string error;
  EXPECT_FALSE(pellctl::send_control_line("127.0.0.1", refused, line, error));
  EXPECT_NE(error.find("Connection refused"), std::string::npos) << error;
  EXPECT_EQ(open_fd_count(), fds);
  Listener port;
  // A new baseline is needed because `port` itself holds a descriptor.
  const size_t with_listener = open_fd_count();
  EXPECT_TRUE(pellctl::send_control_line("127.0.0.1", port.port(), line, error)) << error;
  // Checked before accept_all: the pending connection has no descriptor in this process until it
  // is accepted, so the count is still that of the listener alone.
  EXPECT_EQ(open_fd_count(), with_listener);
  EXPECT_EQ(port.accept_all(), line);
}

}  // namespace
