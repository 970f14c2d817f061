// Whole runs of the tool's logic on replica files, with the pause before each re-read cut short
// so that lasting differences cost no time.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "devices.hpp"
#include "scan.hpp"
#include "settings.hpp"
#include "startup_checks.hpp"
#include "testing/captured_run.hpp"
#include "testing/scratch_dir.hpp"

namespace {

using mirrorscan::testing::MemoryStream;
using mirrorscan::testing::RunOutput;
using mirrorscan::testing::ScratchDir;
using mirrorscan::testing::write_bytes;
using mirrorscan::testing::write_replica;

// Moves on by one character after each match, so overlapping matches count too: "aa" occurs twice
// in "aaa".
int count_of(const std::string& text, const std::string& needle) {
  int count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// The number that follows the first key in text; -1 (and a failure) when key is absent.
long long number_after(const std::string& text, const std::string& key) {
  const auto at = text.find(key);
  EXPECT_NE(at, std::string::npos) << key << " not in:\n" << text;
  // EXPECT_NE records a failure but does not leave the function, so the missing key needs its own
  // return before the position is used.
  if (at == std::string::npos) return -1;
  // strtoll stops at the first character that is not part of the number, so the text behind it
  // needs no cutting.
  return std::strtoll(text.c_str() + at + key.size(), nullptr, 10);
}

// text with the digits after each key replaced by "#", for the read times, which vary.
std::string masked(const std::string& text, const std::string& key) {
  std::string result;
  std::size_t from = 0;
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, from)) {
    // Copies everything since the last number, key included. The digits are then skipped, so
    // "rusec=1234,errcount=0" becomes "rusec=#,errcount=0" whatever the length of the number.
    result.append(text, from, at + key.size() - from);
    result.push_back('#');
    from = at + key.size();
    while (from < text.size() && std::isdigit(static_cast<unsigned char>(text[from]))) ++from;
  }
  // The rest behind the last key; with no key in the text this is the whole text.
  result.append(text, from, std::string::npos);
  return result;
}

long long total_usecs(const std::string& out) {
  const auto at = out.find("TOTAL TIME    : ");
  EXPECT_NE(at, std::string::npos) << out;
  return at == std::string::npos ? -1 : number_after(out.substr(at), "secs, ");
}

std::string seconds_text(double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", seconds);
  return text;
}

const std::string kRule(84, '=');

// The end-of-run timing lines for a run that took total microseconds over calls cycles.
std::string timing_lines(long long total, int calls) {
  // The seconds are divided as floating point and the microseconds as integers, so the two
  // averages can differ in the last digit: 1000001 over 3 calls gives 0.333334 secs but 333333
  // usecs. calls must not be 0.
  return "\n\"mirrorscan\" => TOTAL TIME    : " + seconds_text(total / 1e6) + " secs, " +
         std::to_string(total) +
         " usecs.\n\"mirrorscan\" => AVG TIME/CALL : " + seconds_text(total / 1e6 / calls) +
         " secs, " + std::to_string(total / calls) + " usecs.\n" + kRule + "\n";
}

// The byte address is that of the block's start, while first_byte counts within the block. Block 5
// with first byte 100 gives address 327680 and "100 of 65536".
std::string fidelity(int cycle, long long block, const std::string& expect, const std::string& read,
                     int first_byte) {
  return "DATA FIDELITY TEST: [Cycle: " + std::to_string(cycle) +
         "] Failure @ block: " + std::to_string(block) + " Devs: " + expect + " vs. " + read +
         " (Block byte addr: " + std::to_string(block * 65536) +
         " - First Byte: " + std::to_string(first_byte) + " of 65536) !\n";
}

// Announces a re-read; number starts at 1, so the first comparison of a block has no such line
// before it.
std::string retry(long long block, int number) {
  return "\nRetrying Data Check @ Block " + std::to_string(block) + " (Retry No. " +
         std::to_string(number) + ")...\n\n";
}

// Sets up paths for up to three replicas and runs the tool in this process, with a callback in
// place of the pause before a re-read. Tests use that callback to count the re-reads or to change
// a replica between two of them.
class MirrorscanScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body is not run, so no test sees the paths below
    // unset.
    if (scratch_.path().empty()) GTEST_SKIP() << "no file system here takes O_DIRECT";
    a_ = scratch_.file("a");
    b_ = scratch_.file("b");
    c_ = scratch_.file("c");
  }

  // 16 blocks: the range of "-m 1".
  void make_replicas(const std::vector<std::string>& paths, long long blocks = 16) {
    for (const std::string& path : paths) write_replica(path, blocks);
  }

  // The pause is counted before on_pause_ runs. The counter is not reset here, so a test with
  // several runs would see their sum.
  RunOutput run(const std::vector<std::string>& args) {
    return mirrorscan::testing::run_in_process(args, [this] {
      ++pauses_;
      if (on_pause_) on_pause_();
    });
  }

  ScratchDir scratch_;
  std::string a_, b_, c_;
  int pauses_ = 0;
  // Empty unless a test sets it, hence the check before the call in run().
  std::function<void()> on_pause_;
};

TEST_F(MirrorscanScanTest, IdenticalReplicasEndWithLineS) {
  make_replicas({a_, b_});
  // The local variable hides the method of the same name even within its own initializer, so the
  // call needs this->.
  const RunOutput run = this->run({"-m", "1", a_, b_});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(pauses_, 0);
  // The read time varies and is masked. The total time varies too, so the expected timing lines
  // are built from the total in the output itself: this checks that their figures agree, not how
  // long the run took.
  EXPECT_EQ(masked(run.out, "rusec="),
            "Settings: cycles = 1, start_addr = 0, read_order = 1 (sequential access), mbrange = "
            "1 MB (max block 16)\n"
            "Opening 2 Devices: " +
                a_ + ", " + b_ + "\n" +
                "Starting cycle 1 of 1 on blocks 0 - 16, with block size: 65536\n" +
                timing_lines(total_usecs(run.out), 1) +
                "All replica verification cycles (1) completed OK for 2 devs: " + a_ + "," + b_ +
                "\n//mirrorscan:devcount=2,devs=" + a_ + ";" + b_ +
                ",staddr=0,cycles=1/1,mbrange=1,bsize=65536,blkno=15/16,rusec=#,errcount=0,"
                "error='OK'\n");
}

// blkno of line S is the last block read, which the order decides.
TEST_F(MirrorscanScanTest, LineSNamesTheLastBlockOfTheOrder) {
  // 15 MB at 16 blocks per MB, enough for the widest range among the cases.
  make_replicas({a_, b_, c_}, 240);
  struct Case {
    std::vector<std::string> options;
    std::string fields;
  };
  // Order 2 ends on block 0 even when a start address of 3 is given. With order 3 the 64 blocks of
  // "-m 4" become 60, and 60 / 16 in whole numbers is the reported mbrange=3. The 240 blocks of
  // "-m 15" stay as they are, yet the last block read is 59.
  const Case cases[] = {
      {{"-m", "1"}, "staddr=0,cycles=1/1,mbrange=1,bsize=65536,blkno=15/16,"},
      {{"-m", "1", "-s", "3"}, "staddr=3,cycles=1/1,mbrange=1,bsize=65536,blkno=15/16,"},
      {{"-m", "1", "-o", "2"}, "staddr=0,cycles=1/1,mbrange=1,bsize=65536,blkno=0/16,"},
      {{"-m", "1", "-o", "2", "-s", "3"}, "staddr=3,cycles=1/1,mbrange=1,bsize=65536,blkno=0/16,"},
      {{"-m", "4", "-o", "3"}, "staddr=0,cycles=1/1,mbrange=3,bsize=65536,blkno=59/60,"},
      {{"-m", "15", "-o", "3"}, "staddr=0,cycles=1/1,mbrange=15,bsize=65536,blkno=59/240,"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {a_, b_, c_});
    const RunOutput run = this->run(args);
    SCOPED_TRACE(::testing::PrintToString(c.options));
    EXPECT_EQ(run.status, 0) << run.err;
    // The match runs from the start of the line up to "rusec=", which fixes each field before the
    // time and leaves the varying time out.
    EXPECT_NE(run.out.find("//mirrorscan:devcount=3,devs=" + a_ + ";" + b_ + ";" + c_ + "," +
                           c.fields + "rusec="),
              std::string::npos)
        << run.out;
  }
}

TEST_F(MirrorscanScanTest, TwoCyclesAreCountedAndAveraged) {
  make_replicas({a_, b_});
  const RunOutput run = this->run({"-m", "1", "-c", "2", a_, b_});
  EXPECT_EQ(run.status, 0);
  // The two start lines must follow each other directly: a cycle without differences prints
  // nothing of its own, and the timing lines come once, after the last cycle.
  EXPECT_NE(run.out.find("Starting cycle 1 of 2 on blocks 0 - 16, with block size: 65536\n"
                         "Starting cycle 2 of 2 on blocks 0 - 16, with block size: 65536\n"),
            std::string::npos);
  EXPECT_NE(run.out.find("All replica verification cycles (2) completed OK for 2 devs: "),
            std::string::npos);
  EXPECT_NE(run.out.find(",cycles=2/2,mbrange=1,bsize=65536,blkno=15/16,rusec="),
            std::string::npos);
  // The average is the total divided by the 2 cycles, not by the number of reads or devices.
  EXPECT_NE(run.out.find(timing_lines(total_usecs(run.out), 2)), std::string::npos) << run.out;
}

// Line S carries the read time of all devices; the TOTAL line covers the whole run around them.
// With reads in flight together, each device's time is its own time with reads in flight.
TEST_F(MirrorscanScanTest, LineSCarriesTheSumOfTheDevicesReadTimes) {
  make_replicas({a_, b_, c_});
  for (const int depth : {1, 8}) {
    SCOPED_TRACE(depth);
    // Builds the Scan directly instead of going through run(), because the test needs the Device
    // objects afterwards to compare their times with the output.
    mirrorscan::Settings settings;
    settings.mbrange = 1;
    settings.cycles = 2;
    settings.queue_depth = depth;
    settings.paths = {a_, b_, c_};
    MemoryStream out;
    MemoryStream err;
    // std::nullopt means that the run may go on; a value would end it. The settings are checked
    // before any device is opened.
    ASSERT_EQ(mirrorscan::check_settings(settings, out.file(), err.file()), std::nullopt);
    std::vector<mirrorscan::Device> devices;
    ASSERT_EQ(mirrorscan::open_devices(settings.paths, devices, out.file(), err.file()),
              std::nullopt);
    {
      // The inner scope destroys the Scan before its output and the device times are read.
      mirrorscan::Scan scan(
          settings, devices, [] {}, "mirrorscan", out.file(), err.file());
      ASSERT_EQ(scan.run(), 0) << err.text();
    }

    long long sum = 0;
    const std::string text = out.text();
    for (const auto& device : devices) {
      EXPECT_GT(device.rusec, 0) << device.path;
      // A device's time cannot exceed the run that contains it, even when several of its reads are
      // in flight: overlapping reads must not be added up.
      EXPECT_LE(device.rusec, total_usecs(text)) << device.path;
      sum += device.rusec;
    }
    EXPECT_EQ(number_after(text, ",rusec="), sum);
    // At depth 1 the reads follow one another, so their sum fits into the total. At depth 8
    // different devices are read at the same time and the sum may be larger than the total, so
    // nothing is checked there.
    if (depth == 1) {
      EXPECT_GE(total_usecs(text), sum);
    }
    EXPECT_EQ(err.text(), "");
  }
}

TEST_F(MirrorscanScanTest, DeviceShorterThanTheRangeEndsWithoutResultLine) {
  write_replica(a_, 16);
  // Half the range: the first block missing on this device is 8, at offset 8 * 65536 = 524288.
  write_replica(b_, 8);
  const RunOutput run = this->run({"-m", "1", a_, b_});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out.find("//mirrorscan:"), std::string::npos) << run.out;
  // The read reports the offset and the scan adds the block and the device, in that order. The
  // exact match also shows that no data difference is reported for the missing block.
  EXPECT_EQ(run.err,
            "Error reading (EOF) at offset 524288 -> pread() error: Success\n"
            "Error reading data block 8 from device " +
                b_ + " -> got EOF!\n");
}

TEST_F(MirrorscanScanTest, LastingDifferenceIsRereadThreeTimesAndEndsTheCycleWithLineR) {
  make_replicas({a_, b_});
  // The two sixteen-byte strings differ in the first byte only, so the first differing byte is 100
  // and the rest of the dump is the same for both devices.
  write_bytes(a_, 5, 100, "ABCDEFGHIJKLMNOP");
  write_bytes(b_, 5, 100, "zBCDEFGHIJKLMNOP");
  const RunOutput run = this->run({"-m", "1", a_, b_});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(pauses_, 3);
  const std::string line = fidelity(0, 5, a_, b_, 100);
  // One comparison and three re-reads give four failure lines, and the dump comes once, after the
  // last of them. It shows sixteen bytes as four little-endian words: "ABCD" is 0x44434241, and
  // "zBCD" is 0x4443427a.
  EXPECT_EQ(run.err, line + retry(5, 1) + line + retry(5, 2) + line + retry(5, 3) + line +
                         ">>> EXPECT_BUF[100]: 0x44434241 0x48474645 0x4c4b4a49 0x504f4e4d   ---  "
                         "READ_BUF[100]: 0x4443427a 0x48474645 0x4c4b4a49 0x504f4e4d !\n\n"
                         "mirrorscan: Read verification failed... exiting...\n");
  // The cycle runs to its end before the difference is reported.
  EXPECT_TRUE(run.out.ends_with(
      "Starting cycle 1 of 1 on blocks 0 - 16, with block size: 65536\n"
      "//mirrorscan:staddr=0,cycles=0/1,mbrange=1,bsize=65536,blkno=15/16,errcount=1,"
      "error='Read verification failed'\n"))
      << run.out;
}

TEST_F(MirrorscanScanTest, DifferenceInTheLastSixteenBytesIsShownAsCharacters) {
  make_replicas({a_, b_});
  // Sixteen bytes from 65530 would run to 65546, past the block's 65536 bytes, so the word dump
  // does not fit here and a single character is shown.
  write_bytes(a_, 2, 65530, "Q");
  write_bytes(b_, 2, 65530, "R");
  const RunOutput run = this->run({"-m", "1", "-o", "2", "-c", "2", a_, b_});
  EXPECT_EQ(run.status, 255);
  EXPECT_NE(run.err.find(fidelity(0, 2, a_, b_, 65530) +
                         ">>> EXPECT_BUF[65530]: Q ---  READ_BUF[65530]: R !\n\n"),
            std::string::npos)
      << run.err;
  // Order 2 reads downwards, so blkno=0 shows that the cycle went on past the difference in block
  // 2. cycles=0/2 shows that the failed cycle is not counted as completed and that the second did
  // not follow.
  EXPECT_TRUE(run.out.ends_with(
      "//mirrorscan:staddr=0,cycles=0/2,mbrange=1,bsize=65536,blkno=0/16,errcount=1,"
      "error='Read verification failed'\n"))
      << run.out;
}

TEST_F(MirrorscanScanTest, ThreeDevicesWhereOnlyTheThirdDiffersNameTheLastPair) {
  make_replicas({a_, b_, c_});
  write_bytes(c_, 9, 7, "#");
  const RunOutput run = this->run({"-m", "1", a_, b_, c_});
  EXPECT_EQ(run.status, 255);
  // The first comparison and three re-reads make four. Devices are compared with their neighbours,
  // so the pair named is the second and third.
  EXPECT_EQ(count_of(run.err, fidelity(0, 9, b_, c_, 7)), 4);
  // The same count without the names: no failure line may come from the first pair, whose copies
  // agree.
  EXPECT_EQ(count_of(run.err, "DATA FIDELITY TEST"), 4);
  EXPECT_EQ(count_of(run.err, ">>> EXPECT_BUF[7]: "), 1);
  EXPECT_TRUE(run.out.ends_with(
      "//mirrorscan:staddr=0,cycles=0/1,mbrange=1,bsize=65536,blkno=15/16,errcount=1,"
      "error='Read verification failed'\n"));
}

// After the first pair's lasting difference, the second pair's difference re-reads every device
// and the first pair is compared (and counted) again, until the fourth count ends the run.
TEST_F(MirrorscanScanTest, ThreeDevicesAllDifferingCountTheFirstPairFourTimes) {
  make_replicas({a_, b_, c_});
  write_bytes(b_, 4, 10, "x");
  write_bytes(c_, 4, 20, "y");
  const RunOutput run = this->run({"-m", "1", a_, b_, c_});
  EXPECT_EQ(run.status, 255);
  // The first pair fails on its first comparison and three re-reads: 4 lines, 3 pauses, 1 dump.
  // Then the second pair fails once, and its re-read brings the first pair back for 3 more lines,
  // 3 pauses in all and another dump. Three such rounds give 4 + 3 * 3 = 13 lines for the first
  // pair, 3 for the second, 3 + 3 * 3 = 12 pauses and 4 dumps.
  EXPECT_EQ(pauses_, 12);
  EXPECT_EQ(count_of(run.err, fidelity(0, 4, a_, b_, 10)), 13);
  // The byte is 10 and not 20: the second device's "x" already differs from the third device
  // there, before the "y" is reached.
  EXPECT_EQ(count_of(run.err, fidelity(0, 4, b_, c_, 10)), 3);
  EXPECT_EQ(count_of(run.err, ">>> EXPECT_BUF[10]: "), 4);
  EXPECT_TRUE(run.err.ends_with("mirrorscan: Too many failures (3)... exiting...\n"));
  // All four counts come from the one block, so the run ends on block 4 and the rest of the range
  // is not read.
  EXPECT_TRUE(masked(run.out, "rusec=")
                  .ends_with("//mirrorscan:devcount=3,devs='" + a_ + "/" + b_ +
                             "',staddr=0,cycles=0/1,mbrange=1,bsize=65536,blkno=4/16,rusec=#,"
                             "errcount=4,error='Too many (3) read verification failures'\n"))
      << run.out;
}

TEST_F(MirrorscanScanTest, FourthLastingDifferenceEndsTheRunWithLineP) {
  make_replicas({a_, b_});
  // Four separate blocks with one lasting difference each. Three are tolerated within a cycle; the
  // fourth, in block 9, must stop the run at once.
  for (long long block : {1, 3, 6, 9}) write_bytes(b_, block, 1000, "!");
  const RunOutput run = this->run({"-m", "1", "-c", "2", a_, b_});
  EXPECT_EQ(run.status, 255);
  // Three re-reads for each of the four blocks.
  EXPECT_EQ(pauses_, 12);
  EXPECT_EQ(count_of(run.err, ">>> EXPECT_BUF[1000]: "), 4);
  EXPECT_TRUE(run.err.ends_with("!\n\nmirrorscan: Too many failures (3)... exiting...\n"))
      << run.err;
  // The run ends inside the first cycle, so the second is never announced, and there is one result
  // line only.
  EXPECT_EQ(count_of(run.out, "Starting cycle"), 1);
  EXPECT_EQ(count_of(run.out, "//mirrorscan:"), 1);
  EXPECT_TRUE(masked(run.out, "rusec=")
                  .ends_with("Starting cycle 1 of 2 on blocks 0 - 16, with block size: 65536\n"
                             "//mirrorscan:devcount=2,devs='" +
                             a_ + "/" + b_ +
                             "',staddr=0,cycles=0/2,mbrange=1,bsize=65536,blkno=9/16,rusec=#,"
                             "errcount=4,error='Too many (3) read verification failures'\n"))
      << run.out;
}

// A replica caught between two writes: the copies agree again by the first re-read.
TEST_F(MirrorscanScanTest, DifferenceGoneOnTheFirstRereadIsForgotten) {
  make_replicas({a_, b_});
  write_bytes(b_, 7, 4242, "?");
  // Rewrites the whole second replica, which removes the "?" after the first comparison and before
  // the first re-read.
  on_pause_ = [this] { write_replica(b_, 16); };
  const RunOutput run = this->run({"-m", "1", a_, b_});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(pauses_, 1);
  // One failure line and one retry, then nothing: the matching re-read prints no message and no
  // dump, and the difference does not count as an error in the exit status.
  EXPECT_EQ(run.err, fidelity(0, 7, a_, b_, 4242) + retry(7, 1));
  EXPECT_NE(run.out.find(",cycles=1/1,mbrange=1,bsize=65536,blkno=15/16,rusec="),
            std::string::npos);
}

// A device that fails while we wait to re-read: line D with the time of its earlier reads.
TEST_F(MirrorscanScanTest, ReadFailureEndsWithLineDCarryingTheDevicesReadTime) {
  make_replicas({a_, b_});
  // The difference is there to make the scan pause at block 5, which is the moment the device is
  // broken.
  write_bytes(b_, 5, 0, "?");
  mirrorscan::Settings settings;
  settings.mbrange = 1;
  settings.paths = {a_, b_};
  MemoryStream out;
  MemoryStream err;
  ASSERT_EQ(mirrorscan::check_settings(settings, out.file(), err.file()), std::nullopt);
  std::vector<mirrorscan::Device> devices;
  ASSERT_EQ(mirrorscan::open_devices(settings.paths, devices, out.file(), err.file()),
            std::nullopt);
  // dup3 puts a write-only file behind the descriptor number the scan already uses, so its next
  // read of that device fails with EBADF while the number stays valid. The duplicate stays open
  // after write_only is closed at the end of the lambda.
  const auto break_second_device = [&] {
    const mirrorscan::UniqueFd write_only(::open(b_.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(::dup3(write_only.get(), devices[1].fd.get(), O_CLOEXEC), devices[1].fd.get());
  };
  // The breaking function takes the place of the pause, so it runs after the first comparison of
  // block 5 has failed and before the re-read.
  mirrorscan::Scan scan(settings, devices, break_second_device, "mirrorscan", out.file(),
                        err.file());
  EXPECT_EQ(scan.run(), 255);

  // Blocks 0 to 5 were read before the failure, and their time must survive it.
  EXPECT_GT(devices[1].rusec, 0);
  // The time is compared exactly with the device's own figure. It belongs to the failing device
  // alone and is not the sum over both.
  EXPECT_TRUE(out.text().ends_with(
      "//mirrorscan:dev='" + b_ + "',staddr=0,cycles=0/1,mbrange=1,bsize=65536,blkno=5/16,rusec=" +
      std::to_string(devices[1].rusec) + ",errcount=1,error='Error reading block data buffer'\n"))
      << out.text();
  // The failure comes after the first retry line, at offset 5 * 65536 = 327680. A read error is
  // not retried.
  EXPECT_TRUE(err.text().ends_with(
      retry(5, 1) + "Error reading from offset 327680 -> pread() error: Bad file descriptor\n" +
      "Error reading data buffer of device " + b_ + " at block 5!\n"))
      << err.text();
}

}  // namespace
