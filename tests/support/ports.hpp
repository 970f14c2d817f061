#pragma once

#include <sys/socket.h>

// A port the kernel hands out as free for `type` (SOCK_DGRAM or SOCK_STREAM)
// on every local address: bound to port 0, read back and released. Another
// process could take it before the caller binds it, but the kernel is
// unlikely to hand the same port out again at once. Throws when none is free.
int kernel_port(int type);
