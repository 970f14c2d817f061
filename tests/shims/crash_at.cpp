// Preloaded into a daemon under test, stands in for a power cut or a kill at
// the worst moment: it counts the calls that change the store (opening a
// file to create or truncate it, writing to or cutting a file of the store,
// making or removing a link, a file or a directory) and, at the CRASH_AT-th
// one, kills the process with SIGKILL before the call is made. Only calls on
// paths under CRASH_WORK_DIR count. With CRASH_AT unset or 0 nothing is
// killed, and the number of calls made is written to CRASH_COUNT_FILE when
// the process exits.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

long calls;

long crash_at() {
  static long at = [] {
    const char* v = getenv("CRASH_AT");
    return v != nullptr ? atol(v) : 0;
  }();
  return at;
}

const std::string& work_dir() {
  static std::string dir = [] {
    const char* v = getenv("CRASH_WORK_DIR");
    return std::string(v != nullptr ? v : "/nonexistent");
  }();
  return dir;
}

std::string fd_path(int fd) {
  char link[64], target[4096];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof(target) - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

std::string path_at(int dirfd, const char* name) {
  if (name == nullptr) return "";
  if (name[0] == '/' || dirfd == AT_FDCWD) return name;
  return fd_path(dirfd) + "/" + name;
}

bool in_store(const std::string& path) {
  const std::string& dir = work_dir();
  return path.compare(0, dir.size(), dir) == 0 &&
         (path.size() == dir.size() || path[dir.size()] == '/');
}

// Counts a call on `path`; the CRASH_AT-th is never made.
void count(const std::string& path) {
  if (!in_store(path)) return;
  if (++calls == crash_at()) kill(getpid(), SIGKILL);
}

// An open changes the store when it truncates, or creates a file not there.
bool changes(int dirfd, const char* path, int flags) {
  if ((flags & O_TRUNC) != 0) return true;
  if ((flags & O_CREAT) == 0) return false;
  struct stat st;
  return fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) != 0;
}

template <typename Fn>
Fn real(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

__attribute__((destructor)) void report() {
  const char* file = getenv("CRASH_COUNT_FILE");
  if (file == nullptr || crash_at() != 0) return;
  if (FILE* f = fopen(file, "we")) {
    fprintf(f, "%ld\n", calls);
    fclose(f);
  }
}

}  // namespace

extern "C" {

// The open calls: a mode follows the flags only when they create.
#define CRASH_AT_OPEN(name, dirfd, counted_path, ...)                   \
  {                                                                     \
    mode_t mode = 0;                                                    \
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {                         \
      va_list ap;                                                       \
      va_start(ap, flags);                                              \
      mode = va_arg(ap, mode_t);                                        \
      va_end(ap);                                                       \
    }                                                                   \
    if (changes(dirfd, path, flags)) count(counted_path);               \
    using Fn = decltype(&name);                                         \
    return real<Fn>(#name)(__VA_ARGS__, flags, mode);                   \
  }

int open(const char* path, int flags, ...) CRASH_AT_OPEN(open, AT_FDCWD, path, path)
int open64(const char* path, int flags, ...) CRASH_AT_OPEN(open64, AT_FDCWD, path, path)
int openat(int dirfd, const char* path, int flags, ...)
    CRASH_AT_OPEN(openat, dirfd, path_at(dirfd, path), dirfd, path)
int openat64(int dirfd, const char* path, int flags, ...)
    CRASH_AT_OPEN(openat64, dirfd, path_at(dirfd, path), dirfd, path)

ssize_t write(int fd, const void* buf, size_t len) {
  if (fd > 2) count(fd_path(fd));
  return real<ssize_t (*)(int, const void*, size_t)>("write")(fd, buf, len);
}

int ftruncate(int fd, off_t length) {
  count(fd_path(fd));
  return real<int (*)(int, off_t)>("ftruncate")(fd, length);
}

int ftruncate64(int fd, off64_t length) {
  count(fd_path(fd));
  return real<int (*)(int, off64_t)>("ftruncate64")(fd, length);
}

int symlink(const char* target, const char* path) {
  count(path);
  return real<int (*)(const char*, const char*)>("symlink")(target, path);
}

int symlinkat(const char* target, int dirfd, const char* path) {
  count(path_at(dirfd, path));
  return real<int (*)(const char*, int, const char*)>("symlinkat")(target, dirfd, path);
}

int unlink(const char* path) {
  count(path);
  return real<int (*)(const char*)>("unlink")(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
  count(path_at(dirfd, path));
  return real<int (*)(int, const char*, int)>("unlinkat")(dirfd, path, flags);
}

int mkdir(const char* path, mode_t mode) {
  count(path);
  return real<int (*)(const char*, mode_t)>("mkdir")(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  count(path_at(dirfd, path));
  return real<int (*)(int, const char*, mode_t)>("mkdirat")(dirfd, path, mode);
}

int rmdir(const char* path) {
  count(path);
  return real<int (*)(const char*)>("rmdir")(path);
}

int rename(const char* from, const char* to) {
  count(to);
  return real<int (*)(const char*, const char*)>("rename")(from, to);
}

}  // extern "C"
