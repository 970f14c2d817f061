#include "progress_line.hpp"

#include <unistd.h>

#include <algorithm>

#include "mirrorscan_assert.hpp"

namespace mirrorscan {
namespace {

constexpr std::chrono::seconds kRedrawInterval{1};
constexpr double kBytesPerMiB = 1024.0 * 1024.0;

struct ClearingTarget {
  ProgressLine* line;
  std::FILE* target;
};

// A stream whose every write clears the progress line and then goes on to its target, so that
// no line of the run ever lands in the middle of the progress line.
std::FILE* clearing_stream(ProgressLine* line, std::FILE* target) {
  cookie_io_functions_t functions{};
  functions.write = [](void* cookie, const char* data, std::size_t size) -> ssize_t {
    auto* to = static_cast<ClearingTarget*>(cookie);
    to->line->clear();
    return static_cast<ssize_t>(std::fwrite(data, 1, size, to->target));
  };
  functions.close = [](void* cookie) {
    delete static_cast<ClearingTarget*>(cookie);
    return 0;
  };
  auto* cookie = new ClearingTarget{line, target};
  std::FILE* stream = ::fopencookie(cookie, "w", functions);
  MIRRORSCAN_ASSERT(stream != nullptr);
  // Unbuffered, so that the clearing happens when a line is printed, not when a buffer fills.
  std::setvbuf(stream, nullptr, _IONBF, 0);
  return stream;
}

std::string clock_text(long long seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60,
                seconds % 60);
  return text;
}

}  // namespace

bool progress_wanted(bool asked, std::FILE* err) {
  if (asked) return true;
  const int fd = ::fileno(err);
  return fd >= 0 && ::isatty(fd) == 1;
}

ProgressLine::ProgressLine(std::FILE* out, std::FILE* err, int cycles, long long positions,
                           long long bytes_per_position)
    : err_(err),
      out_wrapper_(clearing_stream(this, out)),
      err_wrapper_(clearing_stream(this, err)),
      cycles_(cycles),
      positions_(positions),
      bytes_per_position_(bytes_per_position),
      started_(Clock::now()),
      drawn_at_(started_) {}

ProgressLine::~ProgressLine() {
  std::fclose(out_wrapper_);
  std::fclose(err_wrapper_);
  clear();
}

void ProgressLine::position_done(int cycle, long long done, Clock::time_point now) {
  if (now - drawn_at_ < kRedrawInterval) return;
  drawn_at_ = now;
  draw(text(cycle, done, now));
}

std::string ProgressLine::text(int cycle, long long done, Clock::time_point now) const {
  const double seconds = std::chrono::duration<double>(now - started_).count();
  const long long positions_done = static_cast<long long>(cycle) * positions_ + done;
  const long long positions_left = static_cast<long long>(cycles_) * positions_ - positions_done;
  const double bytes_done = static_cast<double>(positions_done * bytes_per_position_);
  const double rate = seconds > 0 ? bytes_done / seconds : 0;
  const double left =
      rate > 0 ? static_cast<double>(positions_left * bytes_per_position_) / rate : 0;
  char line[128];
  std::snprintf(line, sizeof line, "Cycle %d of %d: %5.1f%% at %.1f MiB/s, %s left", cycle + 1,
                cycles_, 100.0 * static_cast<double>(done) / static_cast<double>(positions_),
                rate / kBytesPerMiB, clock_text(static_cast<long long>(left + 0.5)).c_str());
  return line;
}

// Carriage return and the new text, with blanks over whatever is left of a longer old line.
void ProgressLine::draw(const std::string& line) {
  const std::size_t width = std::max(line.size(), shown_width_);
  std::fprintf(err_, "\r%-*s", static_cast<int>(width), line.c_str());
  std::fflush(err_);
  shown_width_ = width;
}

void ProgressLine::clear() {
  if (shown_width_ == 0) return;
  std::fprintf(err_, "\r%*s\r", static_cast<int>(shown_width_), "");
  std::fflush(err_);
  shown_width_ = 0;
}

}  // namespace mirrorscan
