/*
 * Wraps file, socket and stream calls so that failures are logged here and callers only check a
 * return value. Descriptors opened here are close-on-exec, and a socket that fails during setup is
 * closed before the error is returned. The transfer functions loop over short reads and writes
 * until the full length is done, so they suit stream descriptors whose caller can wait.
 */
#include "io.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "invariant.hpp"
#include "owned_fd.hpp"
#include "syslog.hpp"

namespace {

int set_int_option(int so, int level, int name, int value) {
  return setsockopt(so, level, name, &value, sizeof(value));
}

const char* direction(int tx) { return tx > 0 ? "SND" : "RCV"; }

}  // namespace

// Retries for as long as a signal interrupts the open, with a warning each time; any other error
// gives -1.
int fd_open(const char* path, int flags, mode_t mode) {
  for (;;) {
    int fd = open(path, flags | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EINTR) {
      log_error("open(%s): %s", path, strerror(errno));
      return -1;
    }
    log_warn("open(%s): %s", path, strerror(errno));
  }
}

int fd_openat(int dirfd, const char* path, int flags, mode_t mode) {
  for (;;) {
    int fd = openat(dirfd, path, flags | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EINTR) {
      log_error("openat(%s): %s", path, strerror(errno));
      return -1;
    }
    log_warn("openat(%s): %s", path, strerror(errno));
  }
}

int fd_close(int fd) {
  PELLD_ASSERT(fd >= 0);
  for (;;) {
    if (close(fd) == 0) return 0;
    if (errno != EINTR) {
      log_error("close(%d): %s", fd, strerror(errno));
      return -1;
    }
    log_warn("close(%d): %s", fd, strerror(errno));
  }
}

int fd_truncate(int fd, uint64_t length) {
  for (;;) {
    if (ftruncate(fd, static_cast<off_t>(length)) == 0) return 0;
    if (errno != EINTR) {
      log_error("ftruncate(%d, %llu): %s", fd, static_cast<unsigned long long>(length),
                strerror(errno));
      return -1;
    }
    log_warn("ftruncate(%d, %llu): %s", fd, static_cast<unsigned long long>(length),
             strerror(errno));
  }
}

// Reads the flags first so that only O_NONBLOCK changes. Returns -1 when reading them fails and -2
// when setting them does.
int fd_blocking(int fd, int blocking) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) {
    log_error("fcntl(F_GETFL): %s", strerror(errno));
    return -1;
  }
  flags = blocking > 0 ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (fcntl(fd, F_SETFL, flags) < 0) {
    log_error("fcntl(F_SETFL): %s", strerror(errno));
    return -2;
  }
  return 0;
}

// Takes kilobytes: 256 asks for 262144 bytes. As in the other so_ functions, tx above 0 picks the
// send side, anything else the receive side.
int so_buf(int so, int tx, int kb) {
  int bytes = kb * 1024;
  // The forcing option (root only) is not capped by the system maximum; without
  // the privilege the plain request still gets what the maximum allows.
  if (set_int_option(so, SOL_SOCKET, tx > 0 ? SO_SNDBUFFORCE : SO_RCVBUFFORCE, bytes) == 0)
    return 0;
  if (set_int_option(so, SOL_SOCKET, tx > 0 ? SO_SNDBUF : SO_RCVBUF, bytes) < 0) {
    log_error("setsockopt(SO_%sBUF, %d): %s", direction(tx), bytes, strerror(errno));
    return -1;
  }
  return 0;
}

int so_lowat(int so, int tx, int bytes) {
  if (set_int_option(so, SOL_SOCKET, tx > 0 ? SO_SNDLOWAT : SO_RCVLOWAT, bytes) < 0) {
    log_error("setsockopt(SO_%sLOWAT, %d): %s", direction(tx), bytes, strerror(errno));
    return -1;
  }
  return 0;
}

// Whole seconds; 0 means no timeout, so calls wait indefinitely.
int so_timeo(int so, int tx, int timeout) {
  struct timeval tv = {timeout, 0};
  if (setsockopt(so, SOL_SOCKET, tx > 0 ? SO_SNDTIMEO : SO_RCVTIMEO, &tv, sizeof(tv)) < 0) {
    log_error("setsockopt(SO_%sTIMEO, %d): %s", direction(tx), timeout, strerror(errno));
    return -1;
  }
  return 0;
}

int so_linger(int so, int onoff, int linger) {
  struct linger l = {onoff, linger};
  if (setsockopt(so, SOL_SOCKET, SO_LINGER, &l, sizeof(l)) < 0) {
    log_error("setsockopt(SO_LINGER, %d, %d): %s", onoff, linger, strerror(errno));
    return -1;
  }
  return 0;
}

// With idle 60, interval 10 and count 3, a silent dead peer is noticed after about 90 seconds. The
// return value, -1 to -4, names the step that failed; options set before it stay set.
int tcp_keepalive(int so, int idle, int interval, int count) {
  if (set_int_option(so, SOL_SOCKET, SO_KEEPALIVE, 1) < 0) {
    log_error("setsockopt(SO_KEEPALIVE): %s", strerror(errno));
    return -1;
  }
  if (set_int_option(so, IPPROTO_TCP, TCP_KEEPIDLE, idle) < 0) {
    log_error("setsockopt(TCP_KEEPIDLE): %s", strerror(errno));
    return -2;
  }
  if (set_int_option(so, IPPROTO_TCP, TCP_KEEPINTVL, interval) < 0) {
    log_error("setsockopt(TCP_KEEPINTVL): %s", strerror(errno));
    return -3;
  }
  if (set_int_option(so, IPPROTO_TCP, TCP_KEEPCNT, count) < 0) {
    log_error("setsockopt(TCP_KEEPCNT): %s", strerror(errno));
    return -4;
  }
  return 0;
}

int tcp_listen(const char* addr, int port, int backlog) {
  // Owns the socket until release() at the end, so each early return closes it.
  OwnedFd so(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!so.valid()) {
    log_error("socket(): %s", strerror(errno));
    return -1;
  }
  if (set_int_option(so.get(), SOL_SOCKET, SO_REUSEADDR, 1) < 0) {
    log_error("setsockopt(SO_REUSEADDR): %s", strerror(errno));
    return -1;
  }
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // Takes a numeric address only; a host name fails here, as inet_aton does no lookup.
  if (inet_aton(addr, &sa.sin_addr) == 0) {
    log_error("inet_aton(%s): failed", addr);
    return -1;
  }
  if (bind(so.get(), reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) < 0) {
    log_error("bind(%s:%d): %s", addr, port, strerror(errno));
    return -1;
  }
  // A backlog of 0 or less means 128.
  if (listen(so.get(), backlog > 0 ? backlog : 128) < 0) {
    log_error("listen(): %s", strerror(errno));
    return -1;
  }
  return so.release();
}

namespace {

bool out_of_descriptors(int err) { return err == EMFILE || err == ENFILE; }

// tcp_accept's steps; logs as tcp_accept.
int accept_peer(int so, char* inet_addr, int* inet_port, bool log_exhaustion) {
  const char* op = "tcp_accept";
  struct sockaddr_in sa;
  OwnedFd cso;
  for (;;) {
    memset(&sa, 0, sizeof(sa));
    // Set anew for each try, because accept4 overwrites it with the length of the address it
    // stored.
    socklen_t salen = sizeof(sa);
    cso.reset(accept4(so, reinterpret_cast<struct sockaddr*>(&sa), &salen, SOCK_CLOEXEC));
    if (cso.valid()) break;
    // Tested before any logging: a caller that retries while descriptors are short would otherwise
    // log a line each time. Its -2 tells this case from other failures.
    if (!log_exhaustion && out_of_descriptors(errno)) return -2;
    if (errno != EINTR) {
      log_error_as(op, "accept(): %s", strerror(errno));
      return -1;
    }
    log_warn_as(op, "accept(): %s", strerror(errno));
  }
  // The caller's buffer must hold 16 bytes: 15 for the longest dotted address and one for the
  // terminator.
  if (inet_ntop(AF_INET, &sa.sin_addr, inet_addr, 16) == nullptr) {
    log_error_as(op, "inet_ntop(): %s", strerror(errno));
    return -1;
  }
  *inet_port = ntohs(sa.sin_port);
  // Turns off Nagle's algorithm, so small writes go out without waiting for earlier data to be
  // acknowledged.
  if (set_int_option(cso.get(), IPPROTO_TCP, TCP_NODELAY, 1) < 0) {
    log_error_as(op, "setsockopt(TCP_NODELAY): %s", strerror(errno));
    return -1;
  }
  return cso.release();
}

}  // namespace

int tcp_accept(int so, char* inet_addr, int* inet_port) {
  return accept_peer(so, inet_addr, inet_port, true);
}

// Returns -2 without a log line when the process or system is out of descriptors, where tcp_accept
// logs and returns -1.
int tcp_accept_unless_exhausted(int so, char* inet_addr, int* inet_port) {
  return accept_peer(so, inet_addr, inet_port, false);
}

// Returns len or nothing usable: end of file gives 0 even after part of the data has arrived, and
// an error gives -1. With nointr at 0 or less, a signal counts as an error.
ssize_t buf_rx(int fd, void* buf, size_t len, int nointr) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = read(fd, static_cast<char*>(buf) + done, len - done);
    if (n < 0) {
      if (errno == EINTR && nointr > 0) continue;
      log_error("read(%zu): %s", len - done, strerror(errno));
      return -1;
    }
    if (n == 0) {
      log_error("read(%zu): EOF", len - done);
      return 0;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(len);
}

ssize_t buf_tx(int fd, const void* buf, size_t len, int nointr) {
  PELLD_ASSERT(len > 0);
  size_t done = 0;
  while (done < len) {
    ssize_t n = write(fd, static_cast<const char*>(buf) + done, len - done);
    if (n < 0) {
      if (errno == EINTR && nointr > 0) continue;
      log_error("write(%zu): %s", len - done, strerror(errno));
      return -1;
    }
    // A write that took nothing would leave done unchanged and the loop spinning.
    PELLD_ASSERT(n > 0);
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(len);
}

// Changes the caller's iov array after a partial write, so its entries must not be reused as they
// were.
ssize_t iov_tx(int fd, struct iovec* iov, int iovcnt, int nointr) {
  PELLD_ASSERT(iovcnt > 0);
  size_t total = 0;
  for (int i = 0; i < iovcnt; i++) total += iov[i].iov_len;
  size_t done = 0;
  while (done < total) {
    ssize_t n = writev(fd, iov, iovcnt);
    if (n < 0) {
      if (errno == EINTR && nointr > 0) continue;
      log_error("writev(%zu/%d): %s", total - done, iovcnt, strerror(errno));
      return -1;
    }
    size_t written = static_cast<size_t>(n);
    size_t outstanding = total - done;
    done += written;
    // Leaves before the trimming below, which needs at least one vector with bytes still to send.
    if (done >= total) break;
    log_notice("PARTIAL writev(): %zd/%zu", n, outstanding);
    // Skip the vectors written whole, then trim the one written in part.
    while (iovcnt > 0 && written >= iov->iov_len) {
      written -= iov->iov_len;
      iov++;
      iovcnt--;
    }
    // With vectors of 10, 20 and 30 bytes and 25 written, the first is skipped and 15 remain: the
    // second moves on by 15 and keeps 5, so the next writev offers 35.
    iov->iov_base = static_cast<char*>(iov->iov_base) + written;
    iov->iov_len -= written;
  }
  return static_cast<ssize_t>(total);
}
