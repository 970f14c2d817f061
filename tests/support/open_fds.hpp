#pragma once

#include <cstddef>

// The number of descriptors the process holds open, to show that an
// operation closed every descriptor it made.
size_t open_fd_count();
