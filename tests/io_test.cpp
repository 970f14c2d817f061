/*
 * Exercises the I/O wrappers on real kernel objects: temporary files, a FIFO, pipes, socket pairs
 * and loopback TCP. The tests pair a return value with the text collected by a LogCapture created
 * before the call, so the exact wording of the messages is part of what is checked, and so is
 * silence. Interrupter supplies the signals for the calls that must block first, and its helper
 * thread can then unblock the repeated call. Several tests depend on real delays, so the order of
 * their sleeps and time-outs matters.
 */
#include "io.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace {

// The empty body is enough: a caught signal makes a blocking call return EINTR, while an ignored
// one would not, and the default action of SIGUSR1 would end the process.
void on_signal(int) {}

// Interrupts blocking calls of the test's main thread with SIGUSR1 (installed
// without SA_RESTART, as the daemon installs its handlers).
struct Interrupter {
  Interrupter() {
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, &old_);
  }
  // Joins before restoring the old disposition, because the helper may still be about to send
  // SIGUSR1, which could then kill the process. The joinable check covers a test that joined the
  // thread itself or never called after().
  ~Interrupter() {
    if (thread_.joinable()) thread_.join();
    sigaction(SIGUSR1, &old_, nullptr);
  }
  // After `delay_ms`, signals the calling thread, then runs `then` if given.
  void after(int delay_ms, std::function<void()> then = nullptr) {
    // Taken here, in the caller; inside the lambda pthread_self() would name the helper thread,
    // and the blocked call would never see the signal.
    pthread_t target = pthread_self();
    // The closure copies its values, but whatever `then` captures by reference must outlive the
    // thread. A second after() needs a join first, since assigning to a joinable std::thread
    // terminates the program.
    thread_ = std::thread([=] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      pthread_kill(target, SIGUSR1);
      if (then) {
        // Gives the interrupted call time to fail and block again before `then` releases it;
        // without the gap both events could arrive together.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        then();
      }
    });
  }
  struct sigaction old_;
  std::thread thread_;
};

TEST(FdOpen, MissingFileLogsOneError) {
  LogCapture log;
  EXPECT_EQ(fd_open("/nonexistent/file", O_RDONLY, 0), -1);
  // Comparing the whole dump also proves that no second message was logged.
  EXPECT_EQ(log.dump(), "error: fd_open(): open(/nonexistent/file): No such file or directory\n");
}

TEST(FdOpen, DescriptorsAreCloseOnExec) {
  TempDir dir;
  write_file(dir / "f", "x");
  int dfd = fd_open(dir.path().c_str(), O_RDONLY | O_DIRECTORY, 0);
  ASSERT_GE(dfd, 0);
  int fd = fd_openat(dfd, "f", O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fcntl(dfd, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(fd_close(fd), 0);
  EXPECT_EQ(fd_close(dfd), 0);
}

TEST(FdOpen, InterruptedOpenIsLoggedAsWarningAndRepeated) {
  TempDir dir;
  std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  LogCapture log;
  Interrupter interrupter;
  int writer = -1;
  // The open blocks until a writer appears; the signal comes first.
  interrupter.after(100, [&] { writer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC); });
  // At about 100 ms the signal ends the first open with EINTR, which gives the warning; the
  // repeated open blocks until the writer arrives at about 200 ms.
  int fd = fd_open(fifo.c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(log.dump(), "warn: fd_open(): open(" + fifo + "): Interrupted system call\n");
  fd_close(fd);
  // The helper assigns `writer`, and its open may return later than ours, so the join must come
  // before the value is used.
  interrupter.thread_.join();
  close(writer);
}

TEST(FdClose, CloseOfABadDescriptorIsAnError) {
  LogCapture log;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[1]);
  EXPECT_EQ(fd_close(fds[0]), 0);
  // The number is still free at this point because nothing has been opened since the first close,
  // so the kernel answers EBADF. The single line in the log shows that the first close was silent.
  EXPECT_EQ(fd_close(fds[0]), -1);
  EXPECT_EQ(log.dump(),
            "error: fd_close(): close(" + std::to_string(fds[0]) + "): Bad file descriptor\n");
}

TEST(FdCloseDeathTest, NegativeDescriptorAborts) { EXPECT_DEATH(fd_close(-1), "invariant failed"); }

TEST(BufTxDeathTest, EmptyWriteAborts) {
  EXPECT_DEATH((void)buf_tx(1, "", 0, 1), "invariant failed");
}

TEST(BufRx, ShortFileReportsTheMissingBytes) {
  TempDir dir;
  write_file(dir / "f", "abc");
  int fd = fd_open((dir / "f").c_str(), O_RDONLY, 0);
  char buf[10];
  LogCapture log;
  // Three of the ten bytes arrive before end of file. The result is 0, not 3, and the message
  // gives the remainder, 10 - 3 = 7.
  EXPECT_EQ(buf_rx(fd, buf, sizeof(buf), 1), 0);
  EXPECT_EQ(log.dump(), "error: buf_rx(): read(7): EOF\n");
  fd_close(fd);
}

TEST(BufRx, InterruptionIsAnErrorOnlyWithoutNointr) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  char buf[4];
  {
    LogCapture log;
    Interrupter interrupter;
    interrupter.after(100);
    // The write end stays open in this process, so the read can neither see end of file nor get
    // data; only the signal ends it. The count in the message is the full 4.
    EXPECT_EQ(buf_rx(fds[0], buf, sizeof(buf), 0), -1);
    EXPECT_EQ(log.dump(), "error: buf_rx(): read(4): Interrupted system call\n");
  }
  {
    LogCapture log;
    Interrupter interrupter;
    interrupter.after(100, [&] { ASSERT_EQ(write(fds[1], "wxyz", 4), 4); });
    // The signal comes first and the four bytes about 100 ms later, so success means the read was
    // repeated. Unlike fd_open(), this repeat logs nothing.
    EXPECT_EQ(buf_rx(fds[0], buf, sizeof(buf), 1), 4);
    EXPECT_EQ(std::string(buf, 4), "wxyz");
    EXPECT_EQ(log.dump(), "");
  }
  close(fds[0]);
  close(fds[1]);
}

// A receiver that starts draining late makes the sender's first writev stop
// at its send time-out with part of the data written.
TEST(IovTx, PartialWritesAdvanceTheVectorsInPlace) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // The second argument 1 selects the sending side in both calls: an 8-kilobyte buffer and a
  // one-second time-out. The reader sleeps 1.5 seconds, so the first writev gives up before
  // anything is drained, while a repeated one is still waiting when draining begins.
  ASSERT_EQ(so_buf(sv[0], 1, 8), 0);
  ASSERT_EQ(so_timeo(sv[0], 1, 1), 0);
  std::string a(100000, 'a'), b(150000, 'b'), c(50000, 'c');
  struct iovec iov[3] = {{a.data(), a.size()}, {b.data(), b.size()}, {c.data(), c.size()}};
  std::string received;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    char buf[65536];
    ssize_t n;
    while ((n = read(sv[1], buf, sizeof(buf))) > 0) received.append(buf, static_cast<size_t>(n));
  });
  LogCapture log;
  EXPECT_EQ(iov_tx(sv[0], iov, 3, 1), static_cast<ssize_t>(a.size() + b.size() + c.size()));
  // Closing the sender gives the reader its end of file. Joining first would hang, as the read
  // loop would wait for more data.
  close(sv[0]);
  reader.join();
  close(sv[1]);
  EXPECT_TRUE(received == a + b + c) << "received " << received.size() << " bytes";
  auto notices = log.matching("PARTIAL writev(): ");
  ASSERT_FALSE(notices.empty()) << log.dump();
  // The first notice reports the bytes written against all 300000 outstanding.
  EXPECT_NE(notices[0].find("/300000"), std::string::npos) << notices[0];
  EXPECT_EQ(log.at(LOG_ERR).size(), 0u);
  // The caller's array was advanced: the last vector it touched now ends where c ends.
  EXPECT_EQ(static_cast<char*>(iov[2].iov_base) + iov[2].iov_len, c.data() + c.size());
}

TEST(IovTx, FailureReportsWhatIsLeft) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  close(sv[1]);
  // With the peer closed, writev raises SIGPIPE, whose default action would kill the test process
  // before the EPIPE result could be checked.
  signal(SIGPIPE, SIG_IGN);
  char x[3] = {1, 2, 3};
  struct iovec iov[2] = {{x, 1}, {x + 1, 2}};
  LogCapture log;
  EXPECT_EQ(iov_tx(sv[0], iov, 2, 1), -1);
  // Nothing was written, so all of it is left: 1 + 2 = 3 bytes in 2 vectors.
  EXPECT_EQ(log.dump(), "error: iov_tx(): writev(3/2): Broken pipe\n");
  close(sv[0]);
}

TEST(TcpListen, BadAddressLeavesNoSocket) {
  LogCapture log;
  // open() takes the lowest free number, so this probe records which one is next. If tcp_listen()
  // kept its socket on the error path, the second probe would get a higher number.
  int before = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(before);
  EXPECT_EQ(tcp_listen("not-an-address", 0, 0), -1);
  EXPECT_EQ(log.dump(), "error: tcp_listen(): inet_aton(not-an-address): failed\n");
  int after = open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(after, before);  // the socket descriptor was released
  close(after);
}

TEST(TcpListen, AcceptGivesPeerAddressPortAndNoDelay) {
  // Port 0 lets the kernel pick a free port, which getsockname() then reads back for the client.
  int ls = tcp_listen("127.0.0.1", 0, 0);
  ASSERT_GE(ls, 0);
  struct sockaddr_in sa = {};
  socklen_t len = sizeof(sa);
  ASSERT_EQ(getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len), 0);

  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The kernel completes the handshake from the listen queue, so connect returns before
  // tcp_accept() is called and one thread can play both sides.
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  struct sockaddr_in mine = {};
  len = sizeof(mine);
  getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len);

  // Sixteen bytes hold the longest dotted IPv4 address, 15 characters, and its terminator.
  char addr[16] = {};
  int port = 0;
  int cso = tcp_accept(ls, addr, &port);
  ASSERT_GE(cso, 0);
  EXPECT_STREQ(addr, "127.0.0.1");
  EXPECT_EQ(port, ntohs(mine.sin_port));
  int nodelay = 0;
  len = sizeof(nodelay);
  getsockopt(cso, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
  EXPECT_EQ(nodelay, 1);
  EXPECT_TRUE(fcntl(cso, F_GETFD) & FD_CLOEXEC);

  // Non-blocking with nothing pending: EAGAIN is an error like any other.
  ASSERT_EQ(fd_blocking(ls, 0), 0);
  EXPECT_TRUE(fcntl(ls, F_GETFL) & O_NONBLOCK);
  LogCapture log;
  EXPECT_EQ(tcp_accept(ls, addr, &port), -1);
  EXPECT_EQ(log.dump(), "error: tcp_accept(): accept(): Resource temporarily unavailable\n");
  ASSERT_EQ(fd_blocking(ls, 1), 0);
  EXPECT_FALSE(fcntl(ls, F_GETFL) & O_NONBLOCK);
  close(client);
  fd_close(cso);
  fd_close(ls);
}

TEST(SocketOptions, BufferSizeInKilobytesAndErrorTexts) {
  int so = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(so_buf(so, 0, 64), 0);
  int value = 0;
  socklen_t len = sizeof(value);
  getsockopt(so, SOL_SOCKET, SO_RCVBUF, &value, &len);
  EXPECT_EQ(value, 2 * 65536);  // the kernel doubles what was asked for
  close(so);

  LogCapture log;
  // `so` is closed by now, so each helper fails with EBADF at its first setsockopt. The texts show
  // the value handed to the kernel: 1 kilobyte appears as 1024.
  EXPECT_EQ(so_buf(so, 1, 1), -1);
  EXPECT_EQ(so_lowat(so, 0, 1), -1);
  EXPECT_EQ(so_timeo(so, 1, 2), -1);
  EXPECT_EQ(so_linger(so, 1, 3), -1);
  EXPECT_EQ(tcp_keepalive(so, 1, 1, 1), -1);
  EXPECT_EQ(log.dump(),
            "error: so_buf(): setsockopt(SO_SNDBUF, 1024): Bad file descriptor\n"
            "error: so_lowat(): setsockopt(SO_RCVLOWAT, 1): Bad file descriptor\n"
            "error: so_timeo(): setsockopt(SO_SNDTIMEO, 2): Bad file descriptor\n"
            "error: so_linger(): setsockopt(SO_LINGER, 1, 3): Bad file descriptor\n"
            "error: tcp_keepalive(): setsockopt(SO_KEEPALIVE): Bad file descriptor\n");
}

// The return value tells which step failed: -1 for SO_KEEPALIVE, as the closed socket above shows,
// and -2 for the TCP_KEEPIDLE step that follows it.
TEST(SocketOptions, KeepaliveReportsTheFailingStep) {
  int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  LogCapture log;
  // SO_KEEPALIVE is accepted on any socket; the TCP-level options are not.
  EXPECT_EQ(tcp_keepalive(udp, 10, 5, 3), -2);
  EXPECT_EQ(log.matching("setsockopt(TCP_KEEPIDLE): ").size(), 1u) << log.dump();
  close(udp);
  int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(tcp_keepalive(tcp, 10, 5, 3), 0);
  close(tcp);
}

TEST(FdTruncate, TruncatesAndReportsFailure) {
  TempDir dir;
  write_file(dir / "f", "abcdef");
  int fd = fd_open((dir / "f").c_str(), O_RDWR, 0);
  EXPECT_EQ(fd_truncate(fd, 2), 0);
  EXPECT_EQ(read_file(dir / "f"), "ab");
  fd_close(fd);
  // Reopened read-only because ftruncate() answers EINVAL for a descriptor that is not open for
  // writing.
  fd = fd_open((dir / "f").c_str(), O_RDONLY, 0);
  LogCapture log;
  EXPECT_EQ(fd_truncate(fd, 1), -1);
  EXPECT_EQ(log.dump(),
            "error: fd_truncate(): ftruncate(" + std::to_string(fd) + ", 1): Invalid argument\n");
  fd_close(fd);
}

}  // namespace
