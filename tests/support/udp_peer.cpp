/*
 * Wraps one bound IPv4 datagram socket for tests. The constructor binds it and reads the port
 * back, send uses it as the source address, and receive polls before it reads. receive_all repeats
 * receive until one wait brings nothing.
 */
#include "udp_peer.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

struct sockaddr_in ipv4(const std::string& addr, int port) {
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1)
    throw std::invalid_argument("not an IPv4 address: " + addr);
  return sa;
}

}  // namespace

UdpPeer::UdpPeer(const std::string& addr, int port) : addr_(addr) {
  // Parsed before the socket is opened, so a bad address throws with no descriptor to close.
  struct sockaddr_in sa = ipv4(addr, port);
  so_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (so_ < 0) throw std::runtime_error(std::string("socket: ") + strerror(errno));
  int one = 1;
  socklen_t len = sizeof(sa);
  if (setsockopt(so_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0 ||
      bind(so_, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) < 0 ||
      getsockname(so_, reinterpret_cast<struct sockaddr*>(&sa), &len) < 0) {
    std::string why = strerror(errno);
    // The destructor does not run when the constructor throws, so the socket is closed here.
    close(so_);
    throw std::runtime_error("bind " + addr + ":" + std::to_string(port) + ": " + why);
  }
  // For port 0 this is the number the kernel picked.
  port_ = ntohs(sa.sin_port);
}

UdpPeer::~UdpPeer() { close(so_); }

bool UdpPeer::send(const std::vector<unsigned char>& bytes, const std::string& addr,
                   int port) const {
  struct sockaddr_in sa = ipv4(addr, port);
  ssize_t n = sendto(so_, bytes.data(), bytes.size(), 0,
                     reinterpret_cast<const struct sockaddr*>(&sa), sizeof(sa));
  return n == static_cast<ssize_t>(bytes.size());
}

std::optional<std::vector<unsigned char>> UdpPeer::receive(int timeout_ms) {
  struct pollfd p = {so_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
  // An IPv4 UDP payload holds at most 65507 bytes, so no datagram is cut.
  std::vector<unsigned char> bytes(65536);
  ssize_t n = recv(so_, bytes.data(), bytes.size(), 0);
  if (n < 0) return std::nullopt;
  // An empty datagram gives an empty vector, which differs from nullopt.
  bytes.resize(static_cast<size_t>(n));
  return bytes;
}

// The wait restarts after each datagram: with quiet_ms 100 and one every 50 ms it keeps
// collecting.
std::vector<std::vector<unsigned char>> UdpPeer::receive_all(int quiet_ms) {
  std::vector<std::vector<unsigned char>> all;
  while (auto bytes = receive(quiet_ms)) all.push_back(std::move(*bytes));
  return all;
}
