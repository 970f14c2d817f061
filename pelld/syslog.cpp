#include "syslog.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config.hpp"
#include "invariant.hpp"

namespace {

int syslog_module_initialized = 0;
// openlog() keeps a pointer to the identity; this copy outlives every reopen.
std::string log_ident;
LogSink log_sink;

const char* level_word(int priority) {
  switch (LOG_PRI(priority)) {
    case LOG_EMERG:
      return "emerg";
    case LOG_ALERT:
      return "alert";
    case LOG_CRIT:
      return "crit";
    case LOG_ERR:
      return "error";
    case LOG_WARNING:
      return "warn";
    case LOG_NOTICE:
      return "notice";
    case LOG_INFO:
      return "info";
    default:
      return "debug";
  }
}

std::string vformat(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int len = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (len <= 0) return std::string();
  std::string out(static_cast<size_t>(len), '\0');
  vsnprintf(out.data(), out.size() + 1, fmt, ap);
  return out;
}

void emit(int priority, const std::string& line) {
  if (log_sink) {
    // setlogmask(0) reads the mask without changing it: the sink sees what the
    // system log would pass.
    if (LOG_MASK(LOG_PRI(priority)) & setlogmask(0)) log_sink(priority, line);
    return;
  }
  syslog(priority, "%s", line.c_str());
}

}  // namespace

void pelld_assert_fail(const char* cond, const char* file, int line, const char* func) {
  fprintf(stderr, "%s:%d: %s(): invariant failed: %s\n", file, line, func, cond);
  syslog(LOG_CRIT, "%s:%d: %s(): invariant failed: %s", file, line, func, cond);
  abort();
}

void syslog_module_setup() {
  if (syslog_module_initialized) syslog_module_teardown();
  log_ident = cfg_syslog_ident;
  int options = LOG_PID | LOG_NDELAY;
  if (opt_debug >= 1) options |= LOG_PERROR;
  openlog(log_ident.c_str(), options, cfg_syslog_facility);
  if (opt_debug < 2) setlogmask(LOG_UPTO(cfg_syslog_priority & LOG_PRIMASK));
  syslog_module_initialized = 1;
}

void syslog_module_teardown() {
  PELLD_ASSERT(syslog_module_initialized);
  closelog();
  syslog_module_initialized = 0;
}

void log_line(int priority, const char* operation, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string message = vformat(fmt, ap);
  va_end(ap);
  std::string line = std::string(level_word(priority)) + ": " + operation + "(): " + message;
  emit(priority, line);
}

void log_plain(int priority, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string line = vformat(fmt, ap);
  va_end(ap);
  emit(priority, line);
}

void syslog_set_sink(LogSink sink) { log_sink = std::move(sink); }

std::string log_printable(std::string_view text, bool escape_blank) {
  const unsigned char lowest = escape_blank ? 0x21 : 0x20;
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= lowest && c <= 0x7e) {
      out += ch;
    } else {
      char esc[5];
      snprintf(esc, sizeof(esc), "\\x%02x", c);
      out += esc;
    }
  }
  return out;
}

std::string log_escaped(const char* text, size_t len, bool escape_space) {
  return log_printable(std::string_view(text, strnlen(text, len)), escape_space);
}
