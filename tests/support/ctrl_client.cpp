/*
 * Keeps one TCP connection to the control port open between calls, and remembers its own address
 * as text for comparing with log lines.
 */
#include "ctrl_client.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

CtrlClient::CtrlClient(int port) {
  so_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (so_ < 0) throw std::runtime_error(std::string("socket: ") + strerror(errno));
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  if (connect(so_, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) < 0 ||
      getsockname(so_, reinterpret_cast<struct sockaddr*>(&sa), &len) < 0) {
    // Saved first, since close() may change errno. The destructor does not run when a constructor
    // throws, so the socket is closed by hand.
    std::string why = strerror(errno);
    ::close(so_);
    throw std::runtime_error("connect 127.0.0.1:" + std::to_string(port) + ": " + why);
  }
  name_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
}

CtrlClient::~CtrlClient() { close(); }

bool CtrlClient::write(const std::string& text) {
  return ::write(so_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void CtrlClient::close() {
  if (so_ >= 0) ::close(so_);
  // Makes a second close, such as the destructor's, do nothing.
  so_ = -1;
}

bool CtrlClient::closed_by_daemon(int timeout_ms) {
  struct pollfd p = {so_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  char c;
  // A waiting byte of data is consumed and counts as still open.
  return recv(so_, &c, 1, MSG_DONTWAIT) <= 0;
}
