// The progress line: its text, its drawing and clearing around the run's other lines, and when
// it appears at all.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "progress_line.hpp"
#include "testing/captured_run.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/terminal_run.hpp"
#include "testing/time_figures.hpp"

namespace {

using mirrorscan::ProgressLine;
using mirrorscan::testing::MemoryStream;
using mirrorscan::testing::RunOutput;
using mirrorscan::testing::ScratchDir;
using mirrorscan::testing::without_time_figures;
using mirrorscan::testing::write_bytes;
using mirrorscan::testing::write_replica;
using std::chrono::milliseconds;

constexpr long long kTwoDevices = 2 * 65536;

// The stream with the progress line taken out, and what was seen of it.
struct Unwound {
  std::string text;
  int draws = 0;
  bool every_draw_cleared = true;  // each drawing is cleared before any other text
  bool every_draw_is_progress = true;
};

// Drawings are "\r" and the line, clearings "\r", blanks and "\r"; the other lines never
// hold a "\r".
Unwound unwind(const std::string& stream) {
  Unwound result;
  std::size_t at = 0;
  bool drawn = false;
  while (at < stream.size()) {
    if (stream[at] != '\r') {
      if (drawn) result.every_draw_cleared = false;
      drawn = false;
      const std::size_t next = stream.find('\r', at);
      const std::size_t end = next == std::string::npos ? stream.size() : next;
      result.text.append(stream, at, end - at);
      at = end;
      continue;
    }
    std::size_t end = stream.find_first_of("\r\n", at + 1);
    if (end == std::string::npos) end = stream.size();
    const std::string piece = stream.substr(at + 1, end - at - 1);
    if (piece.find_first_not_of(' ') == std::string::npos && end < stream.size() &&
        stream[end] == '\r') {
      drawn = false;  // a clearing
      at = end + 1;
      continue;
    }
    ++result.draws;
    if (!piece.starts_with("Cycle ")) result.every_draw_is_progress = false;
    drawn = true;
    at = end;
  }
  if (drawn) result.every_draw_cleared = false;
  return result;
}

TEST(MirrorscanProgressLineTest, ShowsCyclePercentRateAndTimeLeft) {
  MemoryStream out;
  MemoryStream err;
  // Two cycles of 100 positions on two devices.
  const ProgressLine progress(out.file(), err.file(), 2, 100, kTwoDevices);
  const auto t0 = progress.started();
  // 50 positions of 128 KiB in 2 s: 3.125 MiB/s, and 150 positions (18.75 MiB) to go.
  EXPECT_EQ(progress.text(0, 50, t0 + std::chrono::seconds(2)),
            "Cycle 1 of 2:  50.0% at 3.1 MiB/s, 0:00:06 left");
  EXPECT_EQ(progress.text(1, 100, t0 + std::chrono::seconds(4)),
            "Cycle 2 of 2: 100.0% at 6.2 MiB/s, 0:00:00 left");
  EXPECT_EQ(progress.text(0, 1, t0 + std::chrono::hours(2)),
            "Cycle 1 of 2:   1.0% at 0.0 MiB/s, 398:00:00 left");
}

TEST(MirrorscanProgressLineTest, DrawsAboutOnceASecondAndClearsBeforeOtherLines) {
  MemoryStream out;
  MemoryStream err;
  {
    ProgressLine progress(out.file(), err.file(), 1, 100, kTwoDevices);
    const auto t0 = progress.started();
    progress.position_done(0, 10, t0 + milliseconds(500));
    EXPECT_EQ(err.text(), "");
    progress.position_done(0, 40, t0 + milliseconds(1000));
    const std::string first = progress.text(0, 40, t0 + milliseconds(1000));
    EXPECT_EQ(err.text(), "\r" + first);
    progress.position_done(0, 50, t0 + milliseconds(1900));
    EXPECT_EQ(err.text(), "\r" + first);

    std::fputs("a line of the run\n", progress.out());
    const std::string blanks(first.size(), ' ');
    EXPECT_EQ(out.text(), "a line of the run\n");
    EXPECT_EQ(err.text(), "\r" + first + "\r" + blanks + "\r");

    progress.position_done(0, 90, t0 + milliseconds(2000));
    std::fprintf(progress.err(), "an error %d\n", 7);
    progress.position_done(0, 100, t0 + milliseconds(3000));
  }
  const Unwound unwound = unwind(err.text());
  EXPECT_EQ(unwound.text, "an error 7\n");
  EXPECT_EQ(unwound.draws, 3);
  EXPECT_TRUE(unwound.every_draw_cleared) << err.text();
  EXPECT_EQ(out.text(), "a line of the run\n");
}

class MirrorscanProgressRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (scratch_.path().empty()) GTEST_SKIP() << "no file system here takes O_DIRECT";
    a_ = scratch_.file("a");
    b_ = scratch_.file("b");
    // 2 x 5 MiB at 4 MiB/s: two and a half seconds, so the line is drawn at least once.
    write_replica(a_, 80);
    write_replica(b_, 80);
  }

  ScratchDir scratch_;
  std::string a_, b_;
};

// Lasting differences late in the run: every line on standard error stays whole and in place.
TEST_F(MirrorscanProgressRunTest, LinesOfTheRunAreNeverMixedWithTheProgressLine) {
  write_bytes(b_, 60, 9, "#");
  write_bytes(b_, 79, 9, "#");
  const std::vector<std::string> args{"--limit-rate=4", "-m", "5", "-q", "8", a_, b_};
  const RunOutput plain = mirrorscan::testing::run_in_process(args, [] {});
  std::vector<std::string> with_progress = args;
  with_progress.insert(with_progress.begin(), "--progress");
  const RunOutput shown = mirrorscan::testing::run_in_process(with_progress, [] {});

  EXPECT_EQ(shown.status, 255);
  EXPECT_EQ(shown.status, plain.status);
  EXPECT_EQ(without_time_figures(shown.out), without_time_figures(plain.out));
  const Unwound unwound = unwind(shown.err);
  EXPECT_GE(unwound.draws, 1);
  EXPECT_TRUE(unwound.every_draw_cleared) << shown.err;
  EXPECT_TRUE(unwound.every_draw_is_progress) << shown.err;
  EXPECT_EQ(unwound.text, plain.err);
}

// The real binary: drawn on a terminal or when asked for, only ever on standard error.
TEST_F(MirrorscanProgressRunTest, AppearsOnATerminalOrWhenAskedAndNeverOnStandardOutput) {
  struct Case {
    std::string name;
    bool terminal;
    std::vector<std::string> options;
    bool shown;
  };
  const Case cases[] = {
      {"terminal", true, {"-q", "1"}, true},
      {"terminal, queue depth 8", true, {"-q", "8"}, true},
      {"file", false, {"-q", "8"}, false},
      {"file, asked for", false, {"--progress"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{MIRRORSCAN_BIN, "--limit-rate", "4", "-m", "5"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {a_, b_});
    const RunOutput run = c.terminal ? mirrorscan::testing::run_program_on_terminal(args)
                                     : mirrorscan::testing::run_program(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.ends_with(",errcount=0,error='OK'\n")) << run.out;
    EXPECT_EQ(run.out.find('\r'), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("MiB/s"), std::string::npos) << run.out;
    const Unwound unwound = unwind(run.err);
    EXPECT_EQ(unwound.text, "");
    EXPECT_EQ(unwound.draws > 0, c.shown) << run.err;
    EXPECT_TRUE(unwound.every_draw_cleared) << run.err;
    EXPECT_TRUE(unwound.every_draw_is_progress) << run.err;
  }
}

}  // namespace
