// The control port's limits: connections beyond ctrl_max_connections, a
// process out of descriptors, idle connections. Real sockets on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config.hpp"
#include "controller/controller_internal.hpp"
#include "io.hpp"
#include "log_capture.hpp"

namespace {

using Lines = std::vector<std::string>;

// A listening control socket on a free loopback port, and clients of it.
class CtrlListener {
 public:
  CtrlListener() {
    so_ = tcp_listen("127.0.0.1", 0, 0);
    struct sockaddr_in sa = {};
    socklen_t len = sizeof(sa);
    if (so_ >= 0) getsockname(so_, reinterpret_cast<struct sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~CtrlListener() {
    CtrlConnListFlush(&list);
    for (int c : clients_) close(c);
    if (so_ >= 0) close(so_);
  }
  int so() const { return so_; }

  // Connects one more client (the kernel completes it from the backlog);
  // its local port, as the daemon logs it.
  int connect_client() {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port_));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(c, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)), 0);
    clients_.push_back(c);
    socklen_t len = sizeof(sa);
    getsockname(c, reinterpret_cast<struct sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
  }
  bool write(size_t i, const std::string& text) {
    return ::write(clients_.at(i), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  // True when the daemon side closed the i-th client.
  bool closed(size_t i) {
    struct pollfd p = {clients_.at(i), POLLIN, 0};
    char byte;
    return poll(&p, 1, 1000) == 1 && read(clients_[i], &byte, 1) <= 0;
  }

  CtrlConnList list;

 private:
  int so_ = -1;
  int port_ = 0;
  std::vector<int> clients_;
};

std::string accepted(int port) {
  return "notice: controller_thread_loop(): Accepted CTRL connection from 127.0.0.1:" +
         std::to_string(port);
}

std::string refused(int port, int in_all) {
  return "warn: controller_thread_loop(): CTRL connection from 127.0.0.1:" + std::to_string(port) +
         " refused: 2 connections open (ctrl_max_connections), " + std::to_string(in_all) +
         " refused in all";
}

TEST(CtrlLimits, ConnectionsBeyondTheLimitAreClosedAtOnceWithOneWarningPerPeriod) {
  cfg_ctrl_max_connections = 2;
  CtrlListener l;
  ASSERT_GE(l.so(), 0);
  std::vector<int> ports;
  for (int i = 0; i < 5; i++) ports.push_back(l.connect_client());

  LogCapture log;
  const Accepted want[] = {Accepted::kAdded, Accepted::kAdded, Accepted::kNone, Accepted::kNone,
                           Accepted::kNone};
  for (Accepted w : want) EXPECT_EQ(accept_ctrl_conn(&l.list, l.so(), 0), w);
  EXPECT_EQ(l.list.size(), 2u);
  EXPECT_EQ(log.lines(), (Lines{accepted(ports[0]), accepted(ports[1]), refused(ports[2], 1)}));
  for (size_t i = 2; i < 5; i++) EXPECT_TRUE(l.closed(i)) << i;
  EXPECT_FALSE(l.closed(0));

  // A new statistics period lets the next refusal be logged again.
  stats();
  log.clear();
  ports.push_back(l.connect_client());
  ports.push_back(l.connect_client());
  EXPECT_EQ(accept_ctrl_conn(&l.list, l.so(), 0), Accepted::kNone);
  EXPECT_EQ(accept_ctrl_conn(&l.list, l.so(), 0), Accepted::kNone);
  EXPECT_EQ(log.lines(), (Lines{refused(ports[5], 4)}));

  // Room again once a connection is gone.
  CtrlConnFree(&l.list.front());
  l.list.pop_front();
  ports.push_back(l.connect_client());
  EXPECT_EQ(accept_ctrl_conn(&l.list, l.so(), 0), Accepted::kAdded);
}

TEST(CtrlLimits, OutOfDescriptorsRestsTheListenerWithOneErrorPerPeriod) {
  cfg_ctrl_max_connections = 64;
  CtrlListener l;
  ASSERT_GE(l.so(), 0);
  const int port = l.connect_client();

  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The lowest free descriptor is the next one made: a limit there leaves none.
  int lowest = dup(0);
  ASSERT_GE(lowest, 0);
  close(lowest);
  struct rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest);

  LogCapture log;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  Accepted first = accept_ctrl_conn(&l.list, l.so(), 0);
  Accepted again = accept_ctrl_conn(&l.list, l.so(), 0);
  stats();
  size_t before_period = log.lines().size();
  Accepted next_period = accept_ctrl_conn(&l.list, l.so(), 0);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_EQ(first, Accepted::kExhausted);
  EXPECT_EQ(again, Accepted::kExhausted);
  EXPECT_EQ(next_period, Accepted::kExhausted);
  const std::string error = "error: controller_thread_loop(): accept(): Too many open files";
  EXPECT_EQ(log.matching("accept()"), (Lines{error, error})) << log.dump();
  EXPECT_EQ(log.lines().at(before_period), error) << log.dump();

  // The pending connection waited in the queue.
  EXPECT_EQ(accept_ctrl_conn(&l.list, l.so(), 0), Accepted::kAdded);
  EXPECT_TRUE(log.has(accepted(port))) << log.dump();
}

TEST(CtrlLimits, ConnectionIdleForSixtySecondsIsClosedAndAReadKeepsItOpen) {
  cfg_ctrl_max_connections = 64;
  CtrlListener l;
  ASSERT_GE(l.so(), 0);
  const int quiet = l.connect_client();
  const int talker = l.connect_client();
  ASSERT_EQ(accept_ctrl_conn(&l.list, l.so(), 1000), Accepted::kAdded);
  ASSERT_EQ(accept_ctrl_conn(&l.list, l.so(), 1000), Accepted::kAdded);

  // The talker writes at 51 s (an unknown command: nothing is sent).
  std::vector<unsigned char> buf(kMsgBufSize);
  fd_set ready;
  FD_ZERO(&ready);
  FD_SET(l.list.back().so.get(), &ready);
  ASSERT_TRUE(l.write(1, "hello\n"));
  LogCapture log;
  EXPECT_FALSE(handle_ctrl_conns(&l.list, &ready, buf.data(), -1, 51000));

  struct Step {
    int64_t now_ms;
    bool closes;
    size_t left;
  };
  // Closed at exactly 60 s without a read; the talker 60 s after its read.
  const Step steps[] = {{60999, false, 2}, {61000, true, 1}, {110999, false, 1}, {111000, true, 0}};
  for (const Step& s : steps) {
    EXPECT_EQ(close_idle_ctrl_conns(&l.list, s.now_ms), s.closes) << s.now_ms;
    EXPECT_EQ(l.list.size(), s.left) << s.now_ms;
  }
  EXPECT_EQ(log.matching("Closing"),
            (Lines{"notice: CtrlConnFree(): Closing CTRL connection from 127.0.0.1:" +
                       std::to_string(quiet),
                   "notice: CtrlConnFree(): Closing CTRL connection from 127.0.0.1:" +
                       std::to_string(talker)}));
  EXPECT_TRUE(l.closed(0));
  EXPECT_TRUE(l.closed(1));
}

}  // namespace
