#pragma once

// Invariants that only a programming error can break. Unlike assert(), these
// stay armed in every build: a daemon that runs on with a broken invariant can
// damage the shared store.
#define PELLD_ASSERT(cond)                                               \
  do {                                                                   \
    if (!(cond)) pelld_assert_fail(#cond, __FILE__, __LINE__, __func__); \
  } while (0)

[[noreturn]] void pelld_assert_fail(const char* cond, const char* file, int line, const char* func);
