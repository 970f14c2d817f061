#pragma once

// The progress line on standard error: the cycle, the share of the range done, the rate and the
// time left, rewritten in place about once a second and cleared before any other line.

#include <chrono>
#include <cstdio>
#include <string>

namespace mirrorscan {

// Whether a run shows the progress line: asked for, or standard error is a terminal.
bool progress_wanted(bool asked, std::FILE* err);

class ProgressLine {
 public:
  using Clock = std::chrono::steady_clock;

  // positions: positions visited per cycle; bytes_per_position: read from all devices at each.
  ProgressLine(std::FILE* out, std::FILE* err, int cycles, long long positions,
               long long bytes_per_position);
  // Clears the line.
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Streams for everything else the run prints: each write clears the line first.
  std::FILE* out() const { return out_wrapper_; }
  std::FILE* err() const { return err_wrapper_; }

  // After each position: redraws the line when a second has passed since it was last drawn.
  // cycle counts from 0, done from 1.
  void position_done(int cycle, long long done) { position_done(cycle, done, Clock::now()); }
  void position_done(int cycle, long long done, Clock::time_point now);

  void clear();

  Clock::time_point started() const { return started_; }

  // The text of the line, for cycle (from 0) with done positions of it behind us.
  std::string text(int cycle, long long done, Clock::time_point now) const;

 private:
  void draw(const std::string& line);

  std::FILE* err_;
  std::FILE* out_wrapper_;
  std::FILE* err_wrapper_;
  int cycles_;
  long long positions_;
  long long bytes_per_position_;
  Clock::time_point started_;
  Clock::time_point drawn_at_;
  std::size_t shown_width_ = 0;  // 0 while no line is shown
};

}  // namespace mirrorscan
