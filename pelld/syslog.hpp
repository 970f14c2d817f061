#pragma once

#include <syslog.h>

#include <cstdarg>
#include <functional>
#include <string>
#include <string_view>

// Opens the system log with the configured identity, facility and priority
// threshold; closes and re-opens it when already open.
void syslog_module_setup();
void syslog_module_teardown();

// The one formatter of log lines: "<level>: <operation>(): <message>", or
// "<level>: <message>" for a null operation. Where the line goes:
enum class LogTo : bool {
  kLog,     // the system log (or the sink a test installed)
  kStderr,  // standard error, ended by a newline: the start-up lines of a
            // daemon still at its operator's terminal, which never reach the log
};
void log_line_to(LogTo to, int priority, const char* operation, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// After the line of a start-up step that failed because of one setting: error
// "Cannot start with <key> = <value><where>" as `op`, the value printable and
// `where` for what the daemon tried with it, so that the operator knows what
// to change. Returns -1, the failed step's result.
int log_setting_failed(LogTo to, const char* op, const char* key, const std::string& value,
                       const std::string& where = "");
// The line itself, for a caller that hands it on (a configuration error).
std::string log_vformat(int priority, const char* operation, const char* fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));

// To the log. Callers use the log_* macros, which pass the calling
// operation's name and append the trailing empty "%s".
void log_line(int priority, const char* operation, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// While one with `on` lives, every line of log_line goes out at debug: the
// lines of a lower layer (a write wrapper, say) under a caller whose own
// lines about the same failure are bounded.
class DemotedLines {
 public:
  explicit DemotedLines(bool on);
  ~DemotedLines();
  DemotedLines(const DemotedLines&) = delete;
  DemotedLines& operator=(const DemotedLines&) = delete;

 private:
  bool outer_;
};

// A line without the level and operation prefix (the settings line).
void log_plain(int priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Text from outside (a datagram, a control line, the store) for a log line:
// every byte outside printable ASCII (0x20 to 0x7e; with `escape_blank` the
// space too, as a uuid holds none) written as "\xNN", so that a line stays
// one printable line.
std::string log_printable(std::string_view text, bool escape_blank = false);

// Tests install a sink to receive every line that passes the priority mask,
// exactly as formatted, instead of the system log. An empty sink restores
// the system log.
using LogSink = std::function<void(int priority, std::string_view line)>;
void syslog_set_sink(LogSink sink);

// The same for a fixed-width field (a datagram's, say): at most `len` bytes,
// up to a NUL.
std::string log_escaped(const char* text, size_t len, bool escape_space = false);

#define PELLD_LOG_AS(prio, op, fmt, ...) log_line(prio, op, fmt "%s" __VA_OPT__(, ) __VA_ARGS__, "")

#define log_error(fmt, ...) PELLD_LOG_AS(LOG_ERR, __func__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define log_warn(fmt, ...) PELLD_LOG_AS(LOG_WARNING, __func__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define log_notice(fmt, ...) PELLD_LOG_AS(LOG_NOTICE, __func__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define log_info(fmt, ...) PELLD_LOG_AS(LOG_INFO, __func__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define log_debug(fmt, ...) PELLD_LOG_AS(LOG_DEBUG, __func__, fmt __VA_OPT__(, ) __VA_ARGS__)

// For the few lines that carry another operation's name.
#define log_error_as(op, fmt, ...) PELLD_LOG_AS(LOG_ERR, op, fmt __VA_OPT__(, ) __VA_ARGS__)
#define log_warn_as(op, fmt, ...) PELLD_LOG_AS(LOG_WARNING, op, fmt __VA_OPT__(, ) __VA_ARGS__)
#define log_notice_as(op, fmt, ...) PELLD_LOG_AS(LOG_NOTICE, op, fmt __VA_OPT__(, ) __VA_ARGS__)
#define log_info_as(op, fmt, ...) PELLD_LOG_AS(LOG_INFO, op, fmt __VA_OPT__(, ) __VA_ARGS__)
#define log_debug_as(op, fmt, ...) PELLD_LOG_AS(LOG_DEBUG, op, fmt __VA_OPT__(, ) __VA_ARGS__)
