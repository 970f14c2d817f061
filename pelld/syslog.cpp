/*
 * Turns a priority, an operation name and a printf format into one log line and delivers it. The
 * log_line family goes through vlog_line_to, which builds the text in a LineText and either prints
 * it to stderr or passes it to emit, the step that picks the installed sink or syslog. The open
 * state, the identity, the sink and the demotion flag are process-wide. syslog_module_setup must
 * run before syslog_module_teardown, and may run again to reopen the log with changed settings.
 */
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

// A line is formatted once, into a buffer on the stack that holds every
// usual line; only a longer one goes to the heap, formatted a second time.
constexpr size_t kLineBufSize = 2048;

// While `spill_` is empty, the text is the first `len_` bytes of `buf_`, ended by a NUL. Once
// `spill_` holds anything it holds the whole line, and `buf_` is no longer read.
class LineText {
 public:
  LineText() { buf_[0] = '\0'; }
  // Appends the formatted text.
  void vappend(const char* fmt, va_list ap) {
    va_list copy;
    // The first vsnprintf uses up `ap`, so a second pass over the same arguments needs its own
    // copy.
    va_copy(copy, ap);
    if (spill_.empty()) {
      const size_t room = sizeof(buf_) - len_;
      const int n = vsnprintf(buf_ + len_, room, fmt, ap);
      if (n < 0) {
        buf_[len_] = '\0';  // a format error adds nothing
      } else if (static_cast<size_t>(n) < room) {
        // The NUL needs a byte too: with 7 bytes used, room is 2041 and a piece of up to 2040
        // fits.
        len_ += static_cast<size_t>(n);
      } else {
        // The failed attempt left a cut piece after `len_`. Only the text before it is kept, and
        // the whole piece is formatted again.
        spill_.assign(buf_, len_);
        spill_vappend(static_cast<size_t>(n), fmt, copy);
      }
    } else {
      const int n = vsnprintf(nullptr, 0, fmt, ap);
      if (n > 0) spill_vappend(static_cast<size_t>(n), fmt, copy);
    }
    va_end(copy);
  }
  void append(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, fmt);
    vappend(fmt, ap);
    va_end(ap);
  }
  std::string_view text() const {
    return spill_.empty() ? std::string_view(buf_, len_) : std::string_view(spill_);
  }
  const char* c_str() const { return spill_.empty() ? buf_ : spill_.c_str(); }

 private:
  // `n` must be the exact formatted length: the NUL that vsnprintf writes lands on the string's
  // own terminator.
  void spill_vappend(size_t n, const char* fmt, va_list ap) {
    const size_t at = spill_.size();
    spill_.resize(at + n);
    vsnprintf(spill_.data() + at, n + 1, fmt, ap);
  }

  char buf_[kLineBufSize];
  size_t len_ = 0;
  std::string spill_;
};

void emit(int priority, const LineText& line) {
  if (log_sink) {
    // setlogmask(0) reads the mask without changing it: the sink sees what the
    // system log would pass.
    if (LOG_MASK(LOG_PRI(priority)) & setlogmask(0)) log_sink(priority, line.text());
    return;
  }
  // Passed as an argument, so that a percent sign in the finished line is not read as a format.
  syslog(priority, "%s", line.c_str());
}

// Set while a DemotedLines with `on` lives.
bool lines_demoted = false;

}  // namespace

void pelld_assert_fail(const char* cond, const char* file, int line, const char* func) {
  fprintf(stderr, "%s:%d: %s(): invariant failed: %s\n", file, line, func, cond);
  // Straight to syslog, past the sink and the demotion, as the process ends next.
  syslog(LOG_CRIT, "%s:%d: %s(): invariant failed: %s", file, line, func, cond);
  abort();
}

void syslog_module_setup() {
  if (syslog_module_initialized) syslog_module_teardown();
  // Changed only while the log is closed, since assigning may move the text that openlog() points
  // to.
  log_ident = cfg_syslog_ident;
  int options = LOG_PID | LOG_NDELAY;
  if (opt_debug >= 1) options |= LOG_PERROR;
  openlog(log_ident.c_str(), options, cfg_syslog_facility);
  // A threshold of LOG_WARNING (4) gives mask 0x1f, priorities 0 to 4. From debug level 2 on, the
  // mask is left as it stands.
  if (opt_debug < 2) setlogmask(LOG_UPTO(cfg_syslog_priority & LOG_PRIMASK));
  syslog_module_initialized = 1;
}

void syslog_module_teardown() {
  PELLD_ASSERT(syslog_module_initialized);
  closelog();
  syslog_module_initialized = 0;
}

// An inner object with `on` false cannot lift an outer demotion. Each restores what it found, so
// they must end in reverse order of creation.
DemotedLines::DemotedLines(bool on) : outer_(lines_demoted) { lines_demoted = outer_ || on; }
DemotedLines::~DemotedLines() { lines_demoted = outer_; }

namespace {

void format_line(LineText& line, int priority, const char* operation, const char* fmt, va_list ap) {
  if (operation != nullptr)
    line.append("%s: %s(): ", level_word(priority), operation);
  else
    line.append("%s: ", level_word(priority));
  line.vappend(fmt, ap);
}

void vlog_line_to(LogTo to, int priority, const char* operation, const char* fmt, va_list ap) {
  LineText line;
  if (to == LogTo::kStderr) {
    format_line(line, priority, operation, fmt, ap);
    fprintf(stderr, "%s\n", line.c_str());
    return;
  }
  // Before formatting, so that the level word in the text turns to "debug" as well. Lines to
  // stderr have already returned and keep their level.
  if (lines_demoted) priority = LOG_DEBUG;
  format_line(line, priority, operation, fmt, ap);
  emit(priority, line);
}

}  // namespace

void log_line_to(LogTo to, int priority, const char* operation, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog_line_to(to, priority, operation, fmt, ap);
  va_end(ap);
}

void log_line(int priority, const char* operation, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog_line_to(LogTo::kLog, priority, operation, fmt, ap);
  va_end(ap);
}

int log_setting_failed(LogTo to, const char* op, const char* key, const std::string& value,
                       const std::string& where) {
  log_line_to(to, LOG_ERR, op, "Cannot start with %s = %s%s", key, log_printable(value).c_str(),
              where.c_str());
  return -1;
}

std::string log_vformat(int priority, const char* operation, const char* fmt, va_list ap) {
  LineText line;
  format_line(line, priority, operation, fmt, ap);
  return std::string(line.text());
}

void log_plain(int priority, const char* fmt, ...) {
  LineText line;
  va_list ap;
  va_start(ap, fmt);
  line.vappend(fmt, ap);
  va_end(ap);
  // Goes to emit directly, so a demotion does not touch these lines.
  emit(priority, line);
}

void syslog_set_sink(LogSink sink) { log_sink = std::move(sink); }

std::string log_printable(std::string_view text, bool escape_blank) {
  const unsigned char lowest = escape_blank ? 0x21 : 0x20;
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Without the cast, a byte such as 0xe9 could be negative and print as more than two hex
    // digits.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= lowest && c <= 0x7e) {
      out += ch;
    } else {
      // Backslash, x, two digits and a NUL: a newline becomes "\x0a". A backslash in the input
      // passes unchanged, so the result cannot be reliably turned back.
      char esc[5];
      snprintf(esc, sizeof(esc), "\\x%02x", c);
      out += esc;
    }
  }
  return out;
}

std::string log_escaped(const char* text, size_t len, bool escape_space) {
  // strnlen never looks past `len`, so a field filled to its end needs no NUL.
  return log_printable(std::string_view(text, strnlen(text, len)), escape_space);
}
