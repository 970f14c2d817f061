#pragma once

#include <netinet/in.h>

// An IPv4 socket address from its dotted text and port.
struct sockaddr_in inet_address(const char* addr, int port);
