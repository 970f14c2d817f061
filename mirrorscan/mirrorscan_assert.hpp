#pragma once

#include <cstdio>
#include <cstdlib>

// Checks of conditions only a programming error can break. Unlike assert(),
// they stay armed in every build.
#define MIRRORSCAN_ASSERT(cond)                                                         \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)
