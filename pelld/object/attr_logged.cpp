#include <cstdarg>
#include <cstdio>
#include <string>

#include "invariant.hpp"
#include "metrics.hpp"
#include "object.hpp"
#include "store_internal.hpp"
#include "syslog.hpp"

namespace {

int attr_write_as(const char* op, int dirfd, const char* dirpath, const char* key, Rewrite how,
                  const char* fmt, va_list ap) __attribute__((format(printf, 6, 0)));

int attr_write_as(const char* op, int dirfd, const char* dirpath, const char* key, Rewrite how,
                  const char* fmt, va_list ap) {
  std::string value;
  int len = format_value(value, fmt, ap);
  if (len < 0) return -1;
  // Values come from datagrams: printed escaped, one line each.
  log_debug_as(op, "%s/%s=%s", dirpath, key, log_escaped(value.c_str(), value.size()).c_str());
  return attr_store_named(op, dirfd, dirpath, key, value + "\n", how);
}

}  // namespace

int attr_write(const char* op, int dirfd, const char* dirpath, const char* key, const char* fmt,
               ...) {
  va_list ap;
  va_start(ap, fmt);
  int rc = attr_write_as(op, dirfd, dirpath, key, Rewrite::kIfChanged, fmt, ap);
  va_end(ap);
  return rc;
}

int attr_write_always(const char* op, int dirfd, const char* dirpath, const char* key,
                      const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int rc = attr_write_as(op, dirfd, dirpath, key, Rewrite::kAlways, fmt, ap);
  va_end(ap);
  return rc;
}

int attr_store_named(const char* op, int dirfd, const char* dirpath, const char* key,
                     const std::string& value, Rewrite how) {
  bool write_failed = false;
  int rc;
  {
    // The write wrapper's own line about the failure is bounded with ours.
    DemotedLines bounded(store_write_lines_spent());
    rc = how == Rewrite::kAlways ? attr_rewrite_value(dirfd, key, value, &write_failed)
                                 : attr_store_value(dirfd, key, value, &write_failed);
  }
  if (write_failed) {
    count_store_write_error();
    PELLD_LOG_AS(store_write_line_priority(dirpath, key), op, "Failed to write %s/%s", dirpath,
                 key);
  }
  return rc;
}

void log_load_failure(const char* op, const char* dirpath, const char* key, int result) {
  log_error_as(op, "Failed to load %s/%s: %d", dirpath, key, result);
}

// A text of exactly width bytes fills dst without a terminator. An empty file returns 0 and leaves
// dst as it was, so initialise it first.
int attr_load_text(const char* op, int dirfd, const char* dirpath, const char* key, char* dst,
                   size_t width) {
  int len = StringLoad(dirfd, key, dst, width);
  if (len < 0) {
    log_load_failure(op, dirpath, key, len);
    return -1;
  }
  log_debug_as(op, "%s/%s=%s (%d)", dirpath, key, log_escaped(dst, width).c_str(), len);
  return len;
}

int attr_load_uint(const char* op, int dirfd, const char* dirpath, const char* key, int bits,
                   uint32_t* value) {
  PELLD_ASSERT(bits == 8 || bits == 16 || bits == 32);
  unsigned int loaded = 0;
  int rc = AttrLoad(dirfd, key, "%u", &loaded);
  // Exactly one conversion must succeed; text that is not a number gives 0.
  if (rc != 1) {
    log_load_failure(op, dirpath, key, rc);
    return -1;
  }
  // Keeps the low bits: 300 loaded as 8 bits becomes 44. The 32-bit case is separate because
  // shifting 1u by 32 is undefined.
  uint32_t kept = bits == 32 ? loaded : loaded & ((1u << bits) - 1);
  log_debug_as(op, "%s/%s=%u", dirpath, key, kept);
  *value = kept;
  return 0;
}
