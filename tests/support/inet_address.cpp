/*
 * Builds an IPv4 socket address with the port in network byte order, other fields zeroed.
 */
#include "inet_address.hpp"

#include <arpa/inet.h>

#include <cstdint>

struct sockaddr_in inet_address(const char* addr, int port) {
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr, &sa.sin_addr);
  return sa;
}
