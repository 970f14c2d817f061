// --limit-rate: the pacing of reads, and whole runs held to the rate they were given.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "rate_pacer.hpp"
#include "testing/captured_run.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/time_figures.hpp"

namespace {

using mirrorscan::RatePacer;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::size_t kBlock = 65536;

// At 1 MiB/s a 64 KiB block takes 62.5 ms.
TEST(MirrorscanRatePacerTest, SpacesReadsByTheirSize) {
  RatePacer pacer(1);
  const RatePacer::Clock::time_point t0{seconds(1000)};
  EXPECT_EQ(pacer.reserve(kBlock, t0), t0);
  EXPECT_EQ(pacer.reserve(kBlock, t0), t0 + std::chrono::microseconds(62500));
  EXPECT_EQ(pacer.reserve(2 * kBlock, t0 + milliseconds(1)), t0 + milliseconds(125));
  EXPECT_EQ(pacer.reserve(kBlock, t0 + milliseconds(200)), t0 + milliseconds(250));
}

// Time left unused during a pause buys at most a short burst, never seconds of catching up.
TEST(MirrorscanRatePacerTest, MakesUpForIdleTimeOnlyBriefly) {
  RatePacer pacer(1);
  const RatePacer::Clock::time_point t0{seconds(1000)};
  (void)pacer.reserve(kBlock, t0);
  const RatePacer::Clock::time_point later = t0 + seconds(10);
  EXPECT_LE(pacer.reserve(kBlock, later), later);
  // The 50 ms made up cover less than one more block; the one after that waits.
  EXPECT_EQ(pacer.reserve(kBlock, later), later + std::chrono::microseconds(12500));
  EXPECT_EQ(pacer.reserve(kBlock, later), later + std::chrono::microseconds(75000));
}

class MirrorscanRateLimitRunTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (scratch_.path().empty()) GTEST_SKIP() << "no file system here takes O_DIRECT";
  }
  mirrorscan::testing::ScratchDir scratch_;
};

// 2 devices x 12 MiB at 8 MiB/s: three seconds. A busy machine may read slower than the limit,
// never faster.
TEST_P(MirrorscanRateLimitRunTest, HoldsTheRunAtTheLimit) {
  constexpr double kLimit = 8;
  constexpr double kMiB = 24;
  const std::string a = scratch_.file("a");
  const std::string b = scratch_.file("b");
  mirrorscan::testing::write_replica(a, 192);
  mirrorscan::testing::write_replica(b, 192);
  const auto run = mirrorscan::testing::run_in_process(
      {"-q", GetParam(), "--limit-rate", "8", "-m", "12", a, b}, [] {});
  ASSERT_EQ(run.status, 0) << run.err;
  const long long usecs = mirrorscan::testing::total_usecs(run.out);
  ASSERT_GT(usecs, 0) << run.out;
  const double rate = kMiB / (static_cast<double>(usecs) / 1e6);
  EXPECT_LE(rate, kLimit * 1.1) << run.out;
  EXPECT_GE(rate, kLimit * 0.5) << run.out;
}

INSTANTIATE_TEST_SUITE_P(QueueDepths, MirrorscanRateLimitRunTest, ::testing::Values("1", "8"));

}  // namespace
