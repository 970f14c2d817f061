/*
 * Sleeps without being cut short by the stop and reload signals, deletes directory trees, and
 * makes name suffixes for temporary files; rm_fr() does its deleting through rm_fn(), called for
 * each entry.
 */
#include "misc.hpp"

#include <signal.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "invariant.hpp"
#include "syslog.hpp"

namespace {
constexpr int kMaxOpenDirs = 256;
}

int msleep(int ms) {
  sigset_t hold, previous;
  PELLD_ASSERT(sigemptyset(&hold) == 0);
  PELLD_ASSERT(sigaddset(&hold, SIGINT) == 0);
  PELLD_ASSERT(sigaddset(&hold, SIGTERM) == 0);
  PELLD_ASSERT(sigaddset(&hold, SIGHUP) == 0);
  PELLD_ASSERT(sigprocmask(SIG_BLOCK, &hold, &previous) == 0);

  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // errno is saved before the mask is restored, because a held signal's handler may run at that
  // point and change it.
  int rc = nanosleep(&ts, nullptr) == 0 ? 0 : -errno;

  PELLD_ASSERT(sigprocmask(SIG_SETMASK, &previous, nullptr) == 0);
  return rc;
}

int rm_fn(const char* fpath, const struct stat* /*sb*/, int typeflag, struct FTW* /*ftwbuf*/) {
  int rc;
  switch (typeflag) {
    case FTW_F:
    case FTW_SL:
      rc = unlink(fpath);
      log_debug("unlink(%s): %d", fpath, rc);
      return rc;
    // FTW_DEPTH reports a directory after its contents, so it is already empty here.
    case FTW_DP:
      rc = rmdir(fpath);
      log_debug("rmdir(%s): %d", fpath, rc);
      return rc;
    default:
      return -1;
  }
}

int rm_fr(const char* dirpath) {
  struct stat st;
  if (lstat(dirpath, &st) < 0) {
    if (errno == ENOENT) return 0;
    log_error("lstat(%s): %s", dirpath, strerror(errno));
    return -1;
  }
  if (!S_ISDIR(st.st_mode)) {
    log_error("%s not a directory!", dirpath);
    return -2;
  }
  // nftw() stops at the first nonzero result of rm_fn(), leaving the remaining entries in place.
  return nftw(dirpath, rm_fn, kMaxOpenDirs, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

void unpredictable_suffix(char (&text)[13]) {
  static uint64_t serial = 0;
  uint64_t random = 0;
  if (getrandom(&random, sizeof(random), GRND_NONBLOCK) != sizeof(random))
    random = static_cast<uint64_t>(getpid()) << 24 ^ serial;
  serial++;
  // 48 bits fill exactly 12 digits, plus the terminator. In the fallback the pid supplies the
  // upper 24 bits and the counter the lower 24.
  snprintf(text, sizeof(text), "%012llx",
           static_cast<unsigned long long>(random & 0xffffffffffffull));
}
