/*
 * Gets an unused port by binding a short-lived socket to port 0 and asking the kernel which number
 * it picked.
 */
#include "ports.hpp"

#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

int kernel_port(int type) {
  int so = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (so < 0) throw std::runtime_error(std::string("socket: ") + strerror(errno));
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof(sa);
  if (bind(so, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) < 0 ||
      getsockname(so, reinterpret_cast<struct sockaddr*>(&sa), &len) < 0) {
    // Copied before close, which may overwrite errno.
    std::string why = strerror(errno);
    close(so);
    throw std::runtime_error("bind to port 0: " + why);
  }
  // Releasing the socket is what lets the caller bind the port itself.
  close(so);
  return ntohs(sa.sin_port);
}
