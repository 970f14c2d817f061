#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "invariant.hpp"
#include "io.hpp"
#include "object.hpp"
#include "owned_fd.hpp"
#include "store_internal.hpp"
#include "syslog.hpp"

namespace {

// Single values are at most this long, newline included.
constexpr off_t kMaxValueSize = 255;

// The value of a file of `size` bytes whose first bytes are in `text`: the
// text length with its newline dropped; 0 with *empty set for an empty
// file; -1 after logging.
int take_value(const char* op, const char* key, char* text, size_t size, bool* empty) {
  if (size == 0) {
    *empty = true;
    return 0;
  }
  if (size > static_cast<size_t>(kMaxValueSize)) {
    log_error_as(op, "Oversized file %s", key);
    return -1;
  }
  if (text[size - 1] != '\n') {
    log_error_as(op, "Malformed file %s", key);
    return -1;
  }
  text[size - 1] = '\0';
  return static_cast<int>(size - 1);
}

// Reads a single-value attribute whole into `text` and drops its newline.
// The text length; 0 with *empty set for an empty file; -1 after logging.
int read_value(const char* op, int dirfd, const char* key, char (&text)[kMaxValueSize + 1],
               bool* empty) {
  *empty = false;
  // Not through a link; a FIFO in place of the file must not block the open.
  OwnedFd fd(fd_openat(dirfd, key, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0));
  if (!fd.valid()) return -1;
  // A value file is short: one read from its start takes it whole, and a
  // read that is not full has reached its end. Where that read fails (a
  // FIFO, a directory) the file is measured, with the lines that say why.
  ssize_t got = pread(fd.get(), text, sizeof(text), 0);
  if (got >= 0) return take_value(op, key, text, static_cast<size_t>(got), empty);
  off_t size = lseek(fd.get(), 0, SEEK_END);
  if (size < 0) {
    log_error_as(op, "lseek(%s): %s", key, strerror(errno));
    return -1;
  }
  if (size > 0 && size <= kMaxValueSize) {
    if (lseek(fd.get(), 0, SEEK_SET) < 0) {
      log_error_as(op, "lseek(%s): %s", key, strerror(errno));
      return -1;
    }
    if (buf_rx(fd.get(), text, static_cast<size_t>(size), 1) != size) return -1;
  }
  return take_value(op, key, text, static_cast<size_t>(size), empty);
}

}  // namespace

int format_value(std::string& out, const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int len = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (len < 0) return -1;
  out.resize(static_cast<size_t>(len));
  vsnprintf(out.data(), out.size() + 1, fmt, ap);
  return len;
}

namespace {

// How the file compares with the value it is to hold.
enum class Held { kSame, kNotLonger, kLonger, kUnreadable };

// One read from the start, one byte more than the value: a regular file
// reads short only at its end, so this tells the same bytes, a file no
// longer than the value, or a longer one. The descriptor's offset stays 0.
Held compare_held(int fd, const std::string& value) {
  std::string held(value.size() + 1, '\0');
  ssize_t got = pread(fd, held.data(), held.size(), 0);
  if (got < 0) return Held::kUnreadable;
  if (static_cast<size_t>(got) > value.size()) return Held::kLonger;
  if (static_cast<size_t>(got) == value.size() && held.compare(0, value.size(), value) == 0)
    return Held::kSame;
  return Held::kNotLonger;
}

// Writes the value from the descriptor's offset 0 and closes it; a file that
// held more is cut to the value's length afterwards, so that a changed value
// overwrites blocks it already has.
int write_over(OwnedFd fd, const std::string& value, bool truncate, bool* write_failed) {
  ssize_t written = value.empty() ? 0 : buf_tx(fd.get(), value.data(), value.size(), 1);
  bool ok = written == static_cast<ssize_t>(value.size());
  // Only a regular file can be cut; the truncating open ignores anything else.
  if (ok && truncate) {
    struct stat st;
    ok = fstat(fd.get(), &st) == 0 &&
         (!S_ISREG(st.st_mode) || fd_truncate(fd.get(), value.size()) == 0);
  }
  fd.close();
  // Even a failed write may have changed the file.
  note_store_change();
  if (!ok) {
    if (write_failed != nullptr) *write_failed = true;
    return -1;
  }
  return static_cast<int>(value.size());
}

}  // namespace

int attr_rewrite_value(int dirfd, const char* key, const std::string& value,
                       bool* write_failed) {
  // Never through a link: a link in the store must not redirect a write.
  OwnedFd fd(fd_openat(dirfd, key, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666));
  if (!fd.valid()) return -1;
  return write_over(std::move(fd), value, false, write_failed);
}

int attr_store_value(int dirfd, const char* key, const std::string& value, bool* write_failed) {
  // An empty value cannot tell a file just created from one that was empty.
  if (value.empty()) return attr_rewrite_value(dirfd, key, value, write_failed);
  // Opened as the truncating open would be, but not cut: a file that holds
  // the value already is left alone. One that cannot be read (a FIFO in its
  // place) takes the truncating open.
  OwnedFd fd(fd_openat(dirfd, key, O_RDWR | O_CREAT | O_NOFOLLOW, 0666));
  if (!fd.valid()) return -1;
  Held held = compare_held(fd.get(), value);
  if (held == Held::kSame) return static_cast<int>(value.size());
  if (held != Held::kUnreadable)
    return write_over(std::move(fd), value, held == Held::kLonger, write_failed);
  fd.close();
  return attr_rewrite_value(dirfd, key, value, write_failed);
}

int AttrStore(int dirfd, const char* key, const char* fmt, ...) {
  std::string value;
  va_list ap;
  va_start(ap, fmt);
  int len = format_value(value, fmt, ap);
  va_end(ap);
  if (len < 0) return -1;
  return attr_store_value(dirfd, key, value, nullptr);
}

int StringLoad(int dirfd, const char* key, char* dst, size_t dst_len) {
  PELLD_ASSERT(dst_len <= static_cast<size_t>(kMaxValueSize));
  char text[kMaxValueSize + 1];
  bool empty;
  int len = read_value(__func__, dirfd, key, text, &empty);
  if (len < 0 || empty) return len;
  if (static_cast<size_t>(len) > dst_len) {
    log_error("String too long in %s: %s", key, text);
    return -1;
  }
  memset(dst, 0, dst_len);
  memcpy(dst, text, static_cast<size_t>(len));
  return len;
}

int AttrLoad(int dirfd, const char* key, const char* fmt, ...) {
  char text[kMaxValueSize + 1];
  bool empty;
  int len = read_value(__func__, dirfd, key, text, &empty);
  if (len < 0) return -1;
  if (empty) {
    log_error("Empty file %s", key);
    return -1;
  }
  va_list ap;
  va_start(ap, fmt);
  int converted = vsscanf(text, fmt, ap);
  va_end(ap);
  return converted;
}

ssize_t FileLoad(int fd, std::string& buf) {
  off_t size = lseek(fd, 0, SEEK_END);
  if (size <= 0) return size < 0 ? -1 : 0;
  if (lseek(fd, 0, SEEK_SET) < 0) return -1;
  // Read aside so that a failed read leaves the caller's buffer as it was.
  std::string data(static_cast<size_t>(size), '\0');
  if (buf_rx(fd, data.data(), data.size(), 1) != static_cast<ssize_t>(data.size())) return -1;
  buf = std::move(data);
  return static_cast<ssize_t>(buf.size());
}
