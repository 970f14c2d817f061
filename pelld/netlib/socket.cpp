/*
 * Prepares the UDP socket for cluster messages: finds an interface's IPv4 address, opens and binds
 * the socket, and sets up multicast on it. Inside open_socket() an OwnedFd holds the descriptor,
 * so an early return closes it and only success passes it to the caller. The multicast functions
 * borrow the descriptor and leave it open when they fail.
 */
#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "invariant.hpp"
#include "io.hpp"
#include "netlib.hpp"
#include "owned_fd.hpp"
#include "syslog.hpp"

int get_interface_addr(const char* interface, struct sockaddr_in* if_addr) {
  // This socket carries no traffic; ioctl() just needs one through which to ask about the
  // interface.
  OwnedFd so(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!so.valid()) {
    log_error("socket(): %s", strerror(errno));
    return -1;
  }
  struct ifreq ifr;
  memset(&ifr, 0, sizeof(ifr));
  ifr.ifr_addr.sa_family = AF_INET;
  // The name field's last byte stays zero.
  memcpy(ifr.ifr_name, interface, strnlen(interface, sizeof(ifr.ifr_name) - 1));
  // Fails when the interface does not exist or has no IPv4 address; *if_addr is then left
  // untouched.
  if (ioctl(so.get(), SIOCGIFADDR, &ifr) < 0) {
    log_error("ioctl(SIOCGIFADDR): %s", strerror(errno));
    return -1;
  }
  static_assert(sizeof(ifr.ifr_addr) == sizeof(*if_addr));
  memcpy(if_addr, &ifr.ifr_addr, sizeof(*if_addr));
  return 0;
}

int socket_buffer_size(int so, int option) {
  int size = -1;
  socklen_t optlen = sizeof(size);
  // Linux reports double the size requested through setsockopt(), to allow for its own
  // bookkeeping: 262144 bytes requested and granted read back as 524288.
  if (getsockopt(so, SOL_SOCKET, option, &size, &optlen) < 0) return -1;
  return size;
}

int open_socket(const struct sockaddr_in* bind_addr, int rcvbuf_kb) {
  PELLD_ASSERT(bind_addr->sin_family == AF_INET);
  OwnedFd so(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!so.valid()) {
    log_error("socket(): %s", strerror(errno));
    return -1;
  }
  const int one = 1;
  // Has to be set before bind() to have an effect on it.
  if (setsockopt(so.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0) {
    log_error("setsockopt(SO_REUSEADDR): %s", strerror(errno));
    return -1;
  }
  // A round of pings arrives as one burst: a buffer too small loses part of
  // it. A failed request is logged and the default kept.
  if (rcvbuf_kb > 0) (void)so_buf(so.get(), 0, rcvbuf_kb);
  // Without the drop count, overflows would go unnoticed; not fatal.
  if (setsockopt(so.get(), SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof(one)) < 0)
    log_error("setsockopt(SO_RXQ_OVFL): %s", strerror(errno));
  // Read after the request above, so the notice shows what was granted. A failed read is only
  // logged and appears there as -1.
  int rcvbuf = socket_buffer_size(so.get(), SO_RCVBUF);
  if (rcvbuf == -1) log_error("getsockopt(SO_RCVBUF): %s", strerror(errno));
  int sndbuf = socket_buffer_size(so.get(), SO_SNDBUF);
  if (sndbuf == -1) log_error("getsockopt(SO_SNDBUF): %s", strerror(errno));

  char addr[16];
  // Formatted before bind() so that its error line can name the address too.
  if (inet_ntop(AF_INET, &bind_addr->sin_addr, addr, sizeof(addr)) == nullptr) {
    log_error("inet_ntop(): %s", strerror(errno));
    return -1;
  }
  int port = ntohs(bind_addr->sin_port);
  if (bind(so.get(), reinterpret_cast<const struct sockaddr*>(bind_addr), sizeof(*bind_addr)) < 0) {
    log_error("bind(%s:%d): %s", addr, port, strerror(errno));
    return -1;
  }
  log_notice("BIND UDP %s:%d RCVBUF=%d SNDBUF=%d", addr, port, rcvbuf, sndbuf);
  // Gives up ownership; otherwise the descriptor would be closed on return.
  return so.release();
}

int set_mcast_socket(int so, const struct sockaddr_in* if_addr) {
  // Our own datagrams to a group are not delivered back to this host.
  const unsigned char loop = 0;
  if (setsockopt(so, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) < 0) {
    log_error("setsockopt(IP_MULTICAST_LOOP): %s", strerror(errno));
    return -1;
  }
  const struct in_addr ifa = if_addr->sin_addr;
  // Chooses the interface for outgoing multicast only; add_mcast_membership() chooses the one for
  // receiving.
  if (setsockopt(so, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof(ifa)) < 0) {
    log_error("setsockopt(IP_MULTICAST_IF): %s", strerror(errno));
    return -1;
  }
  return 0;
}

int add_mcast_membership(int so, const char* mcast_addr, const struct sockaddr_in* if_addr) {
  struct ip_mreq mreq;
  memset(&mreq, 0, sizeof(mreq));
  // A text that is not an address gives all-ones, which the kernel refuses.
  mreq.imr_multiaddr.s_addr = inet_addr(mcast_addr);
  mreq.imr_interface = if_addr->sin_addr;
  // Joining the same group on the same interface twice fails, so call this once per group.
  if (setsockopt(so, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) < 0) {
    log_error("setsockopt(IP_ADD_MEMBERSHIP): %s", strerror(errno));
    return -1;
  }
  char group[16];
  char ifa[16];
  if (inet_ntop(AF_INET, &mreq.imr_multiaddr, group, sizeof(group)) == nullptr ||
      inet_ntop(AF_INET, &mreq.imr_interface, ifa, sizeof(ifa)) == nullptr) {
    log_error("inet_ntop(): %s", strerror(errno));
    return -1;
  }
  log_notice("JOIN MULTICAST %s@%s", group, ifa);
  return 0;
}
