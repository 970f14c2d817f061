// The UDP socket and its multicast set-up: on the loopback interface, on
// failure paths, and between two network namespaces (root only).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "inet_address.hpp"
#include "log_capture.hpp"
#include "netlib.hpp"
#include "netns.hpp"
#include "open_fds.hpp"
#include "ports.hpp"
#include "wire_message.hpp"

namespace {

using Lines = std::vector<std::string>;

// A failed conversion gives "?", which matches no address, because a string must not be built from
// a null pointer. The result is a copy, so the local buffer may go.
std::string text_of(const struct in_addr& a) {
  char buf[16];
  return inet_ntop(AF_INET, &a, buf, sizeof(buf)) != nullptr ? buf : "?";
}

// A failed query gives -1, a value that none of the comparisons here expects.
int int_option(int so, int level, int option) {
  int value = -1;
  socklen_t len = sizeof(value);
  if (getsockopt(so, level, option, &value, &len) < 0) return -1;
  return value;
}

// Asking for the descriptor flags changes nothing and fails once the number is closed.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A UDP port that was free when this process first asked.
int test_port() {
  // The static makes every caller in this process get the same port. Nothing holds it between the
  // calls.
  static const int port = kernel_port(SOCK_DGRAM);
  return port;
}

// A UDP socket that is not one of the operations' own.
int plain_udp_socket() { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

// The payload of the next datagram on `so` within `timeout_ms`, or "none".
std::string receive_text(int so, int timeout_ms) {
  // Waiting first keeps a blocking socket from hanging the test when nothing arrives. A poll error
  // is reported as "none" as well.
  struct pollfd p = {so, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return "none";
  char buf[512];
  ssize_t n = recv(so, buf, sizeof(buf), 0);
  return n < 0 ? "error" : std::string(buf, static_cast<size_t>(n));
}

TEST(GetInterfaceAddr, LoopbackInterface) {
  struct sockaddr_in a;
  // The fill pattern proves that the family and address checked below were written by the call.
  memset(&a, 0xAA, sizeof(a));
  size_t fds = open_fd_count();
  LogCapture log;
  ASSERT_EQ(get_interface_addr("lo", &a), 0);
  EXPECT_EQ(a.sin_family, AF_INET);
  EXPECT_EQ(text_of(a.sin_addr), "127.0.0.1");
  EXPECT_EQ(open_fd_count(), fds);
  EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST(GetInterfaceAddr, MissingInterfaceFailsAndClosesItsSocket) {
  // The last name is longer than an interface name can be. Cut to 15 characters it is still no
  // existing device, so it fails with the same error.
  for (const char* name : {"pelld-nosuch", "", "lo-but-longer-than-a-name"}) {
    struct sockaddr_in a;
    memset(&a, 0xAA, sizeof(a));
    size_t fds = open_fd_count();
    LogCapture log;
    EXPECT_EQ(get_interface_addr(name, &a), -1) << name;
    EXPECT_EQ(log.lines(),
              (Lines{"error: get_interface_addr(): ioctl(SIOCGIFADDR): No such device"}))
        << name;
    EXPECT_EQ(open_fd_count(), fds) << name;
    // The field is two bytes of the fill pattern, so a failed lookup has not written a partial
    // result.
    EXPECT_EQ(a.sin_family, 0xAAAA) << "left untouched";
  }
}

// Every socket reports kernel drops; a requested receive buffer is granted
// (the kernel doubles it for its bookkeeping) even past the system maximum
// when root, and the BIND line shows what was granted.
TEST(OpenSocket, AsksForTheReceiveBufferAndCountsKernelDrops) {
  // The default differs between hosts, so it is read from an untouched socket and not written down
  // as a number.
  int plain = plain_udp_socket();
  const int system_default = int_option(plain, SOL_SOCKET, SO_RCVBUF);
  close(plain);
  struct Case {
    int kb;
    int granted;  // bytes; -1: the system default
    bool root_only;
  };
  // A request of 0 leaves the system's size. 64 means 65536 bytes, reported doubled as 131072, and
  // 8192 is reported as 16777216, which an ordinary user may not be granted.
  const Case cases[] = {{0, -1, false}, {64, 2 * 65536, false}, {8192, 2 * 8192 * 1024, true}};
  for (const Case& c : cases) {
    if (c.root_only && geteuid() != 0) continue;
    struct sockaddr_in lo = inet_address("127.0.0.1", test_port() + 1);
    LogCapture log;
    int so = open_socket(&lo, c.kb);
    ASSERT_GE(so, 0) << log.dump();
    // The -1 in the table stands for a value known only at run time and is replaced here.
    const int granted = c.granted == -1 ? system_default : c.granted;
    EXPECT_EQ(int_option(so, SOL_SOCKET, SO_RCVBUF), granted) << c.kb;
    EXPECT_EQ(int_option(so, SOL_SOCKET, SO_RXQ_OVFL), 1) << c.kb;
    const std::string bind = "notice: open_socket(): BIND UDP 127.0.0.1:" +
                             std::to_string(test_port() + 1) + " RCVBUF=" + std::to_string(granted) +
                             " SNDBUF=";
    ASSERT_EQ(log.lines().size(), 1u) << log.dump();
    // A prefix test: rfind from position 0 can match only at the start. The send buffer size after
    // it depends on the system and is left open.
    EXPECT_EQ(log.lines()[0].rfind(bind, 0), 0u) << log.dump();
    close(so);
  }
}

TEST(OpenSocket, BindsOnLoopbackAndReportsTheBufferSizes) {
  struct sockaddr_in lo;
  ASSERT_EQ(get_interface_addr("lo", &lo), 0);
  const int port = test_port();
  // The lookup supplies the family and the address; the port is added afterwards, in network byte
  // order.
  lo.sin_port = htons(static_cast<uint16_t>(port));

  LogCapture log;
  int so = open_socket(&lo, 0);
  ASSERT_GE(so, 0) << log.dump();
  // The sizes are read back from the socket itself, so the log line has to show what the kernel
  // granted.
  const int rcvbuf = int_option(so, SOL_SOCKET, SO_RCVBUF);
  const int sndbuf = int_option(so, SOL_SOCKET, SO_SNDBUF);
  ASSERT_GT(rcvbuf, 0);
  ASSERT_GT(sndbuf, 0);
  EXPECT_EQ(log.lines(),
            (Lines{"notice: open_socket(): BIND UDP 127.0.0.1:" + std::to_string(port) +
                   " RCVBUF=" + std::to_string(rcvbuf) + " SNDBUF=" + std::to_string(sndbuf)}));

  EXPECT_EQ(int_option(so, SOL_SOCKET, SO_TYPE), SOCK_DGRAM);
  EXPECT_EQ(int_option(so, SOL_SOCKET, SO_PROTOCOL), IPPROTO_UDP);
  EXPECT_EQ(int_option(so, SOL_SOCKET, SO_REUSEADDR), 1);
  EXPECT_EQ(int_option(so, SOL_SOCKET, SO_BROADCAST), 0);
  // The descriptor must not pass to a program started later with exec. The next check shows that
  // reads on it still block.
  EXPECT_TRUE(fcntl(so, F_GETFD) & FD_CLOEXEC);
  EXPECT_FALSE(fcntl(so, F_GETFL) & O_NONBLOCK);
  struct sockaddr_in bound = {};
  socklen_t len = sizeof(bound);
  ASSERT_EQ(getsockname(so, reinterpret_cast<struct sockaddr*>(&bound), &len), 0);
  EXPECT_EQ(text_of(bound.sin_addr), "127.0.0.1");
  EXPECT_EQ(ntohs(bound.sin_port), port);

  WireMessage hb(make_hdr(7), HEARTBEAT);
  ASSERT_TRUE(hb.send_to("127.0.0.1", port));
  // A real datagram through the bound socket, compared byte for byte; two seconds is the upper
  // limit of the wait, not a delay.
  std::string got = receive_text(so, 2000);
  EXPECT_EQ(std::vector<unsigned char>(got.begin(), got.end()), hb.bytes());

  // A second daemon on the same host and port binds as well.
  int so2 = open_socket(&lo, 0);
  // This works because both sockets set SO_REUSEADDR. It comes after the heartbeat was received,
  // since with two sockets on one port the kernel might hand the datagram to the other one.
  EXPECT_GE(so2, 0) << log.dump();
  if (so2 >= 0) close(so2);
  close(so);
}

TEST(OpenSocket, BindFailureIsLoggedAndClosesTheSocket) {
  // A socket without SO_REUSEADDR keeps everyone else off its port.
  int holder = plain_udp_socket();
  ASSERT_GE(holder, 0);
  struct sockaddr_in sa = inet_address("127.0.0.1", 0);
  ASSERT_EQ(bind(holder, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)), 0);
  socklen_t len = sizeof(sa);
  // Binding to port 0 lets the kernel choose, and this call writes the chosen port into sa, which
  // then serves as the address to collide with.
  ASSERT_EQ(getsockname(holder, reinterpret_cast<struct sockaddr*>(&sa), &len), 0);

  // Counted while the holder is open, so a difference afterwards can come only from open_socket.
  size_t fds = open_fd_count();
  LogCapture log;
  EXPECT_EQ(open_socket(&sa, 0), -1);
  EXPECT_EQ(log.lines(), (Lines{"error: open_socket(): bind(127.0.0.1:" +
                                std::to_string(ntohs(sa.sin_port)) + "): Address already in use"}));
  EXPECT_EQ(open_fd_count(), fds);
  close(holder);
}

TEST(OpenSocketDeathTest, AddressOfAnotherFamilyIsAProgrammingError) {
  struct sockaddr_in sa = inet_address("127.0.0.1", test_port());
  sa.sin_family = AF_INET6;
  // The statement runs in a child process, which has to end with this text on its error output;
  // the test process itself goes on.
  EXPECT_DEATH((void)open_socket(&sa, 0), "invariant failed");
}

TEST(SetMcastSocket, TurnsLoopbackOffAndSendsThroughTheInterface) {
  struct sockaddr_in lo;
  ASSERT_EQ(get_interface_addr("lo", &lo), 0);
  int so = plain_udp_socket();
  ASSERT_GE(so, 0);
  // Without this check the 0 expected below would prove nothing on a system where looping was
  // already off.
  ASSERT_EQ(int_option(so, IPPROTO_IP, IP_MULTICAST_LOOP), 1) << "the system default";
  LogCapture log;
  ASSERT_EQ(set_mcast_socket(so, &lo), 0);
  EXPECT_EQ(int_option(so, IPPROTO_IP, IP_MULTICAST_LOOP), 0);
  struct in_addr ifa = {};
  // Linux returns the chosen interface as its address when given a buffer of this size.
  socklen_t len = sizeof(ifa);
  ASSERT_EQ(getsockopt(so, IPPROTO_IP, IP_MULTICAST_IF, &ifa, &len), 0);
  EXPECT_EQ(text_of(ifa), "127.0.0.1");
  EXPECT_TRUE(log.lines().empty()) << log.dump();
  close(so);
}

// Each case stops at a different step: a pipe refuses the first option, as it is no socket, while
// the UDP socket accepts that one and fails on the interface.
TEST(SetMcastSocket, FailuresAreLoggedAndLeaveTheDescriptorOpen) {
  int pipefd[2];
  ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
  int so = plain_udp_socket();
  ASSERT_GE(so, 0);
  const struct sockaddr_in lo = inet_address("127.0.0.1", 0);
  const struct sockaddr_in nowhere = inet_address("192.0.2.1", 0);  // on no interface of this host
  const struct {
    int fd;
    const struct sockaddr_in* ifa;
    const char* line;
  } cases[] = {
      {pipefd[0], &lo,
       "error: set_mcast_socket(): setsockopt(IP_MULTICAST_LOOP): Socket operation on non-socket"},
      {so, &nowhere,
       "error: set_mcast_socket(): setsockopt(IP_MULTICAST_IF): Cannot assign requested address"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_EQ(set_mcast_socket(c.fd, c.ifa), -1);
    EXPECT_EQ(log.lines(), (Lines{c.line}));
    // The descriptor remains the caller's after a failure, so the caller has to close it.
    EXPECT_TRUE(is_open(c.fd));
  }
  close(so);
  close(pipefd[0]);
  close(pipefd[1]);
}

TEST(AddMcastMembership, JoinOnLoopbackNamesGroupAndInterface) {
  struct sockaddr_in lo;
  ASSERT_EQ(get_interface_addr("lo", &lo), 0);
  int so = plain_udp_socket();
  ASSERT_GE(so, 0);
  LogCapture log;
  EXPECT_EQ(add_mcast_membership(so, "224.123.123.123", &lo), 0);
  EXPECT_EQ(log.lines(),
            (Lines{"notice: add_mcast_membership(): JOIN MULTICAST 224.123.123.123@127.0.0.1"}));
  // Closing the socket also ends the membership, so no separate leave is needed.
  close(so);
}

TEST(AddMcastMembership, RefusedJoinsAreLoggedAndLeaveTheSocketOpen) {
  int so = plain_udp_socket();
  ASSERT_GE(so, 0);
  const struct sockaddr_in lo = inet_address("127.0.0.1", 0);
  const struct sockaddr_in nowhere = inet_address("192.0.2.1", 0);
  const struct {
    const char* group;
    const struct sockaddr_in* ifa;
    const char* error;
  } cases[] = {
      {"not-a-group", &lo, "Invalid argument"},  // parses as all-ones
      {"", &lo, "Invalid argument"},
      {"10.1.2.3", &lo, "Invalid argument"},  // not a group address
      {"224.123.123.123", &nowhere, "No such device"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_EQ(add_mcast_membership(so, c.group, c.ifa), -1) << c.group;
    EXPECT_EQ(log.lines(),
              (Lines{std::string("error: add_mcast_membership(): setsockopt(IP_ADD_MEMBERSHIP): ") +
                     c.error}))
        << c.group;
  }
  EXPECT_TRUE(is_open(so));
  close(so);
}

// ---------------------------------------------------------------------------
// Two hosts: network namespaces joined by a veth pair.

constexpr int kClusterPort = 8000;  // the namespaces are private: the default serves
constexpr const char* kGroup = "224.123.123.123";

class TwoHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = netns_unavailable();
    // The skip returns from SetUp at once and the test body does not run, so nothing uses the null
    // net_.
    if (!why.empty()) GTEST_SKIP() << why;
    net_ = std::make_unique<NetnsPair>("netlib");
    // The constructor reports trouble through this text. A fatal failure here also keeps the test
    // body from running.
    ASSERT_EQ(net_->error(), "");
  }
  std::unique_ptr<NetnsPair> net_;
};

// In a child: the daemon's start-up sequence on `ifname`, joined to kGroup.
// Reports every log line as "LOG <line>"; the socket, or -1.
int start_up(int report, const std::string& ifname, struct sockaddr_in* ifa) {
  LogCapture log;
  int so = -1;
  // Bound to all addresses, because on Linux a socket bound to the interface's own address would
  // not receive datagrams sent to the group.
  struct sockaddr_in any = inet_address("0.0.0.0", kClusterPort);
  // Each step runs only if the one before it succeeded: the lookup supplies the address that both
  // multicast calls need, and these need the open socket.
  if (get_interface_addr(ifname.c_str(), ifa) == 0 && (so = open_socket(&any, 0)) >= 0 &&
      (set_mcast_socket(so, ifa) < 0 || add_mcast_membership(so, kGroup, ifa) < 0)) {
    // The multicast calls leave the socket open when they fail, so it is closed here before -1 is
    // returned.
    close(so);
    so = -1;
  }
  // The capture lives in the child, so its lines reach the parent only through the report. They
  // are sent after a failure too, to show which step went wrong.
  for (const std::string& line : log.lines()) report_line(report, "LOG " + line);
  return so;
}

// True means the kernel took the whole text, not that anyone received it.
bool send_text(int so, const std::string& text, const char* group, int port) {
  struct sockaddr_in to = inet_address(group, port);
  return sendto(so, text.data(), text.size(), 0, reinterpret_cast<struct sockaddr*>(&to),
                sizeof(to)) == static_cast<ssize_t>(text.size());
}

TEST_F(TwoHosts, DatagramToJoinedGroupReachesTheOtherHostButNotTheSender) {
  const std::string rx_if = net_->ifname(1);
  // The lambda's return value becomes the child's exit status, which the parent compares with 0.
  // The sender uses 1, 2 and 3 to tell which step failed.
  NetnsChild receiver(net_->ns(1), [&](int report) {
    struct sockaddr_in ifa;
    int so = start_up(report, rx_if, &ifa);
    if (so < 0) return 1;
    // Sent only after the join: a datagram to a group that the receiver has not joined yet would
    // be lost.
    report_line(report, "READY");
    report_line(report, "GOT " + receive_text(so, 5000));
    close(so);
    return 0;
  });
  ASSERT_TRUE(receiver.wait_for("READY\n", 5000)) << receiver.report();

  const std::string tx_if = net_->ifname(0);
  NetnsChild sender(net_->ns(0), [&](int report) {
    struct sockaddr_in ifa;
    int so = start_up(report, tx_if, &ifa);
    if (so < 0) return 1;
    if (!send_text(so, "from-a", kGroup, kClusterPort)) return 2;
    // Listens before the control is sent, so that the expected silence concerns only the sender's
    // own datagram.
    report_line(report, "SELF " + receive_text(so, 1000));
    // Control: a sender that keeps the system's default loopback is heard by
    // the same socket, so the silence above is the setting's doing.
    int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (control < 0 ||
        setsockopt(control, IPPROTO_IP, IP_MULTICAST_IF, &ifa.sin_addr, sizeof(ifa.sin_addr)) < 0 ||
        !send_text(control, "control", kGroup, kClusterPort))
      return 3;
    // The receiver on the other host reads a single datagram, and "from-a" was sent first, so the
    // control text does not disturb its result.
    report_line(report, "CONTROL " + receive_text(so, 2000));
    close(control);
    close(so);
    return 0;
  });
  // The sender's two waits add up to 3 seconds at most, and the receiver gives up after 5, so both
  // limits of 8 seconds leave time to spare.
  EXPECT_EQ(sender.wait_exit(8000), 0) << sender.report();
  EXPECT_EQ(receiver.wait_exit(8000), 0) << receiver.report();

  const std::string join_rx =
      "LOG notice: add_mcast_membership(): JOIN MULTICAST 224.123.123.123@" + net_->addr(1) + "\n";
  const std::string join_tx =
      "LOG notice: add_mcast_membership(): JOIN MULTICAST 224.123.123.123@" + net_->addr(0) + "\n";
  // The text stops before the number, since the granted size depends on the host.
  EXPECT_NE(receiver.report().find("LOG notice: open_socket(): BIND UDP 0.0.0.0:8000 RCVBUF="),
            std::string::npos)
      << receiver.report();
  EXPECT_NE(receiver.report().find(join_rx), std::string::npos) << receiver.report();
  EXPECT_NE(receiver.report().find("GOT from-a\n"), std::string::npos) << receiver.report();
  EXPECT_NE(sender.report().find(join_tx), std::string::npos) << sender.report();
  EXPECT_NE(sender.report().find("SELF none\n"), std::string::npos) << sender.report();
  EXPECT_NE(sender.report().find("CONTROL control\n"), std::string::npos) << sender.report();
}

TEST_F(TwoHosts, InterfaceNameIsCutTo15CharactersAndAnInterfaceNeedsAnIPv4Address) {
  // 15 characters is the longest name an interface can have, so cutting the lengthened name to
  // that length gives exactly this interface.
  ASSERT_EQ(net_->ifname(0).size(), 15u);
  // Leaves lo in place but without an IPv4 address, so the lookup finds the device and fails with
  // a different error than for a missing one.
  ASSERT_TRUE(net_->ip({"-n", net_->ns(0), "addr", "flush", "dev", "lo"})) << net_->error();
  const std::string long_name = net_->ifname(0) + "-and-more";
  NetnsChild host(net_->ns(0), [&](int report) {
    LogCapture log;
    struct sockaddr_in ifa = {};
    int r = get_interface_addr(long_name.c_str(), &ifa);
    // Reported before the next lookup, which is handed the same structure.
    report_line(report, "LONG " + std::to_string(r) + " " + text_of(ifa.sin_addr));
    r = get_interface_addr("lo", &ifa);
    report_line(report, "LO " + std::to_string(r));
    for (const std::string& line : log.lines()) report_line(report, "LOG " + line);
    return 0;
  });
  ASSERT_EQ(host.wait_exit(5000), 0) << host.report();
  // The whole report is compared, so it also shows that the lookup by the long name logged
  // nothing.
  EXPECT_EQ(host.report(), "LONG 0 " + net_->addr(0) +
                               "\n"
                               "LO -1\n"
                               "LOG error: get_interface_addr(): ioctl(SIOCGIFADDR): Cannot assign "
                               "requested address\n");
}

}  // namespace
