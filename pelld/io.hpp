#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

// Descriptor and socket wrappers. Each logs its own failure under its own
// name and returns a negative value; callers only pass the result on.
// Every descriptor they create is close-on-exec.

[[nodiscard]] int fd_open(const char* path, int flags, mode_t mode);
[[nodiscard]] int fd_openat(int dirfd, const char* path, int flags, mode_t mode);
int fd_close(int fd);
[[nodiscard]] int fd_truncate(int fd, uint64_t length);
[[nodiscard]] int fd_blocking(int fd, int blocking);

// Asks for kb KiB, forcing past the system maximum where privileged.
[[nodiscard]] int so_buf(int so, int tx, int kb);
[[nodiscard]] int so_lowat(int so, int tx, int bytes);
[[nodiscard]] int so_timeo(int so, int tx, int timeout);
[[nodiscard]] int so_linger(int so, int onoff, int linger);
[[nodiscard]] int tcp_keepalive(int so, int idle, int interval, int count);

[[nodiscard]] int tcp_listen(const char* addr, int port, int backlog);
// inet_addr receives the peer's dotted address (at least 16 bytes).
[[nodiscard]] int tcp_accept(int so, char* inet_addr, int* inet_port);
// As tcp_accept, but running out of descriptors (EMFILE, ENFILE) is left to
// the caller to log, which may limit how often: -2 with errno kept.
[[nodiscard]] int tcp_accept_unless_exhausted(int so, char* inet_addr, int* inet_port);

// Transfers repeat an interrupted call only when nointr > 0.
[[nodiscard]] ssize_t buf_rx(int fd, void* buf, size_t len, int nointr);
[[nodiscard]] ssize_t buf_tx(int fd, const void* buf, size_t len, int nointr);
// Advances the caller's vectors in place across partial writes.
[[nodiscard]] ssize_t iov_tx(int fd, struct iovec* iov, int iovcnt, int nointr);
