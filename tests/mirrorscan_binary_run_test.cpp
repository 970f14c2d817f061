// Whole runs of the real binary: on replica files, on loop devices when we may make them, and
// once with the real five-second pauses before re-reads.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "testing/captured_run.hpp"
#include "testing/scratch_dir.hpp"

namespace {

using mirrorscan::testing::run_program;
using mirrorscan::testing::RunOutput;
using mirrorscan::testing::ScratchDir;
using mirrorscan::testing::write_bytes;
using mirrorscan::testing::write_replica;

// The build must define MIRRORSCAN_BIN as a string. The same constant appears in an expected
// message, because the tool prints the name it was started with.
const std::string kProg = MIRRORSCAN_BIN;

// Takes the arguments by value so that it can put the program itself in front.
RunOutput run_tool(std::vector<std::string> args) {
  args.insert(args.begin(), kProg);
  return run_program(args);
}

// A loop device over a file, detached when the object goes.
class LoopDevice {
 public:
  // With --show, losetup prints the device it chose and a newline, which is cut off. After a
  // failure the path stays empty, and callers must test for that.
  explicit LoopDevice(const std::string& file) {
    const RunOutput run = run_program({"losetup", "--find", "--show", file});
    if (run.status == 0 && run.out.starts_with("/dev/loop"))
      path_ = run.out.substr(0, run.out.find('\n'));
  }
  ~LoopDevice() {
    if (!path_.empty()) run_program({"losetup", "--detach", path_});
  }
  // A copy would detach the same device a second time.
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class MirrorscanBinaryRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (scratch_.path().empty()) GTEST_SKIP() << "no file system here takes O_DIRECT";
    a_ = scratch_.file("a");
    b_ = scratch_.file("b");
  }

  ScratchDir scratch_;
  std::string a_, b_;
};

TEST_F(MirrorscanBinaryRunTest, IdenticalFilesSucceed) {
  write_replica(a_, 16);
  write_replica(b_, 16);
  // The option stands between the two operands on purpose. One megabyte is 16 blocks of 65536
  // bytes, so the last block is number 15 and the summary reads blkno=15/16.
  const RunOutput run = run_tool({a_, "--mbrange=1", b_});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // The text is matched up to "rusec=" and again from ",errcount=", because the time between them
  // differs from run to run.
  EXPECT_NE(run.out.find("All replica verification cycles (1) completed OK for 2 devs: " + a_ +
                         "," + b_ + "\n//mirrorscan:devcount=2,devs=" + a_ + ";" + b_ +
                         ",staddr=0,cycles=1/1,mbrange=1,bsize=65536,blkno=15/16,rusec="),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(run.out.ends_with(",errcount=0,error='OK'\n")) << run.out;
}

// The one run that waits for real: three pauses of five seconds before the difference counts.
// Only that the pauses happened is bounded (a run is never shorter than its sleeps); how much
// longer a loaded machine takes is not this test's business.
TEST_F(MirrorscanBinaryRunTest, LastingDifferenceWaitsBeforeEachReread) {
  write_replica(a_, 16);
  write_replica(b_, 16);
  write_bytes(b_, 5, 100, "\x01");
  const auto start = std::chrono::steady_clock::now();
  const RunOutput run = run_tool({"-m", "1", a_, b_});
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(run.status, 255);
  // Three re-reads, in order, and no fourth.
  size_t at = 0;
  for (int retry = 1; retry <= 3; retry++) {
    at =
        run.err.find("Retrying Data Check @ Block 5 (Retry No. " + std::to_string(retry) + ")", at);
    ASSERT_NE(at, std::string::npos) << "retry " << retry << ":\n" << run.err;
  }
  EXPECT_EQ(run.err.find("(Retry No. 4)"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("\nRetrying Data Check @ Block 5 (Retry No. 3)...\n\nDATA FIDELITY TEST: "
                         "[Cycle: 0] Failure @ block: 5 Devs: " +
                         a_ + " vs. " + b_ +
                         " (Block byte addr: 327680 - First Byte: 100 of 65536) !\n>>> "
                         "EXPECT_BUF[100]: "),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(run.err.ends_with("!\n\n" + kProg + ": Read verification failed... exiting...\n"))
      << run.err;
  EXPECT_TRUE(run.out.ends_with(
      "//mirrorscan:staddr=0,cycles=0/1,mbrange=1,bsize=65536,blkno=15/16,errcount=1,"
      "error='Read verification failed'\n"))
      << run.out;
}

class MirrorscanLoopDeviceRunTest : public MirrorscanBinaryRunTest {
 protected:
  void SetUp() override {
    MirrorscanBinaryRunTest::SetUp();
    // GTEST_SKIP() returns only from the function it stands in, so a skip in the base SetUp() has
    // to be noticed here.
    if (IsSkipped()) return;
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  }

  // Empty when losetup cannot make one here (no loop support in this container, say).
  std::optional<std::string> attach(const std::string& file) {
    loops_.push_back(std::make_unique<LoopDevice>(file));
    if (loops_.back()->path().empty()) return std::nullopt;
    return loops_.back()->path();
  }

  // Keeps the devices attached for the whole test. Members of the derived class are destroyed
  // before those of the base, so the devices are detached before scratch_ goes.
  std::vector<std::unique_ptr<LoopDevice>> loops_;
};

TEST_F(MirrorscanLoopDeviceRunTest, IdenticalDevicesSucceedAndAShortOneEnds) {
  write_replica(a_, 16);
  write_replica(b_, 16);
  const std::string short_file = scratch_.file("short");
  write_replica(short_file, 12);
  const auto loop_a = attach(a_);
  const auto loop_b = attach(b_);
  const auto loop_short = attach(short_file);
  if (!loop_a || !loop_b || !loop_short) GTEST_SKIP() << "losetup cannot attach loop devices here";

  // With -o 2 the summary ends at blkno=0/16, where the file run without it ends at 15/16.
  const RunOutput same = run_tool({"-m", "1", "-o", "2", *loop_a, *loop_b});
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_NE(same.out.find("//mirrorscan:devcount=2,devs=" + *loop_a + ";" + *loop_b +
                          ",staddr=0,cycles=1/1,mbrange=1,bsize=65536,blkno=0/16,rusec="),
            std::string::npos)
      << same.out;

  // The short device holds blocks 0 to 11, so the first read to hit its end is block 12. The run
  // stops there and prints no summary line.
  const RunOutput ends = run_tool({"-m", "1", *loop_a, *loop_short});
  EXPECT_EQ(ends.status, 255);
  EXPECT_EQ(ends.out.find("//mirrorscan:"), std::string::npos) << ends.out;
  EXPECT_TRUE(ends.err.ends_with("Error reading data block 12 from device " + *loop_short +
                                 " -> got EOF!\n"))
      << ends.err;
}

}  // namespace
