/*
 * Wraps the POSIX calls that the seeding and removal steps share, turning failures into SeedError
 * with the system's reason. Dir keeps a directory open and works on names relative to that
 * descriptor, while the free functions take whole paths and mostly accept work that is already
 * done. LockFile uses the existence of a file as the lock: its constructor creates the file or
 * waits, and its destructor unlinks it.
 */
#include "store_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace storeseed {

namespace {

// Reads errno, so call it straight after the failing call, before anything else can change it.
[[noreturn]] void fail(const std::string& what) { throw SeedError(what + ": " + strerror(errno)); }

void write_all(int fd, const std::string& data, const std::string& what) {
  size_t done = 0;
  while (done < data.size()) {
    // write may take fewer bytes than asked. If 4 of 10 are taken, the next round starts at offset
    // 4 and asks for 6.
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(what);
    }
    done += static_cast<size_t>(n);
  }
}

long now_ms() {
  struct timespec ts;
  // The monotonic clock keeps a change of the system time from stretching or cutting short a lock
  // wait.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

}  // namespace

Dir::Dir(const std::string& path) : path_(path) {
  fd_ = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) fail("open " + path);
}

Dir::~Dir() { close(fd_); }

bool Dir::has(const std::string& name) const {
  struct stat st;
  // A link counts as present even when its target is missing, which lets make_link leave a
  // dangling link alone.
  if (fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno != ENOENT) fail("stat " + path_ + "/" + name);
  return false;
}

void Dir::write_value(const std::string& name, const std::string& value) const {
  std::string what = "write " + path_ + "/" + name;
  int fd = openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) fail(what);
  try {
    write_all(fd, value + "\n", what);
  } catch (...) {
    close(fd);
    throw;
  }
  close(fd);
}

void Dir::write_value_if_missing(const std::string& name, const std::string& value) const {
  if (!has(name)) write_value(name, value);
}

void Dir::make_subdir(const std::string& name) const {
  if (mkdirat(fd_, name.c_str(), 0777) < 0 && errno != EEXIST) fail("mkdir " + path_ + "/" + name);
}

void Dir::make_link(const std::string& name, const std::string& target) const {
  if (has(name)) return;
  if (symlinkat(target.c_str(), fd_, name.c_str()) < 0) fail("symlink " + path_ + "/" + name);
}

void Dir::remove(const std::string& name) const {
  // With flags 0 this unlinks files and links but refuses a directory; remove_tree handles those.
  if (unlinkat(fd_, name.c_str(), 0) < 0 && errno != ENOENT) fail("unlink " + path_ + "/" + name);
}

void Dir::sync() const {
  if (fsync(fd_) < 0) fail("fsync " + path_);
}

void make_dir(const std::string& path) {
  if (mkdir(path.c_str(), 0777) < 0 && errno != EEXIST) fail("mkdir " + path);
}

void remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) throw SeedError("remove " + path + ": " + ec.message());
}

bool has_entries(const std::string& path) {
  std::error_code ec;
  std::filesystem::directory_iterator entries(path, ec);
  if (ec == std::errc::no_such_file_or_directory) return false;
  if (ec) throw SeedError("list " + path + ": " + ec.message());
  // The iterator skips "." and "..", so being at the end at once means the directory is empty.
  return entries != std::filesystem::directory_iterator();
}

void sync_dir_if_present(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return;
    fail("open " + path);
  }
  int synced = fsync(fd);
  // close may overwrite errno, so the value from fsync is kept for fail to report.
  int sync_errno = errno;
  close(fd);
  if (synced < 0) {
    errno = sync_errno;
    fail("fsync " + path);
  }
}

LockFile::LockFile(const std::string& path, int timeout_ms) : path_(path) {
  if (path.size() > 255) throw SeedError("lock name too long: " + path);
  std::string holder = std::to_string(getpid()) + "\n";
  long deadline = now_ms() + timeout_ms;
  for (;;) {
    // O_EXCL makes the test and the creation one step: of several processes trying at once, one
    // succeeds and the others get EEXIST.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0666);
    if (fd >= 0) {
      try {
        write_all(fd, holder, "write " + path);
        if (fsync(fd) < 0) fail("fsync " + path);
      } catch (...) {
        close(fd);
        // A constructor that throws gets no destructor call, so the file must be removed here or
        // it would block later holders.
        unlink(path.c_str());
        throw;
      }
      // Closing does not release the lock, since the file's existence is what holds it.
      close(fd);
      return;
    }
    if (errno == EINTR) continue;
    if (errno != EEXIST) fail("lock " + path);
    // Checked after a failed try, so a timeout of 0 still makes one attempt. With 25 ms and pauses
    // of 10, the tries fall at about 0, 10, 20 and 30, and the last one throws.
    if (now_ms() >= deadline) throw SeedError("timed out waiting for lock " + path);
    usleep(10 * 1000);
  }
}

LockFile::~LockFile() { unlink(path_.c_str()); }

bool safe_component(const std::string& text) {
  return !text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos;
}

}  // namespace storeseed
