// With eight reads in flight per device the run must be the same run as with one read at a
// time: every line, in the same order, the same pauses and the same exit status; only the
// measured times may differ.

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "testing/broken_device.hpp"
#include "testing/captured_run.hpp"
#include "testing/no_io_uring.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/time_figures.hpp"

namespace {

using mirrorscan::testing::RunOutput;
using mirrorscan::testing::ScratchDir;
using mirrorscan::testing::without_time_figures;
using mirrorscan::testing::write_bytes;
using mirrorscan::testing::write_replica;

// Replica files a, b, c, ... in one scratch directory.
struct Replicas {
  // In device order: the index here is the device's place on the command line. Access is
  // unchecked, so a case may use only indexes below its device count.
  std::vector<std::string> paths;
  const std::string& operator[](std::size_t i) const { return paths[i]; }
};

// A run described once and carried out twice, at depth 1 and at depth 8. The expected values are
// checked against the first run, and the second is compared with the first.
struct DepthCase {
  std::string name;
  int devices;
  std::vector<std::string> options;           // besides the queue depth
  // Called before each of the two runs, so it must write the complete starting state and not rely
  // on what an earlier run left.
  std::function<void(const Replicas&)> make;  // writes the replicas
  // What the pause before a re-read does to the replicas, beyond waiting.
  std::function<void(const Replicas&)> on_pause;
  int status;
  std::string out_ends;  // the end of standard output, time figures masked
};

// The replicas come from the same call and start out equal; a case then spoils single bytes with
// write_bytes.
void identical(const Replicas& r, long long blocks) {
  for (const std::string& path : r.paths) write_replica(path, blocks);
}

std::vector<DepthCase> depth_cases() {
  // Sixteen blocks of 64 KiB are exactly the 1 MB range that these cases read.
  const auto sixteen = [](const Replicas& r) { identical(r, 16); };
  // Most rows place a fault where reads for later blocks may already be in flight, so results that
  // arrive early must not change what is printed or when the run pauses. In the last row, start 61
  // skips the whole first chunk read, chunk 3, and block 60.
  return {
      {"IdenticalReplicasTwoCycles",
       3,
       {"-m", "1", "-c", "2"},
       sixteen,
       nullptr,
       0,
       ",staddr=0,cycles=2/2,mbrange=1,bsize=65536,blkno=15/16,rusec=#,errcount=0,error='OK'\n"},
      {"LastingDifference",
       2,
       {"-m", "1"},
       [](const Replicas& r) {
         // A single lasting difference does not end the run: it goes on to block 15 and reports
         // the failure at the end.
         identical(r, 16);
         write_bytes(r[1], 5, 100, "zBCDEFGHIJKLMNOP");
       },
       nullptr,
       255,
       "//mirrorscan:staddr=0,cycles=0/1,mbrange=1,bsize=65536,blkno=15/16,errcount=1,"
       "error='Read verification failed'\n"},
      {"LastingDifferenceInTheLastBlock",
       2,
       {"-m", "1"},
       [](const Replicas& r) {
         // Block 15 is the last of the range, so the difference turns up when no later block is
         // left to read.
         identical(r, 16);
         write_bytes(r[1], 15, 65530, "R");
       },
       nullptr,
       255,
       "//mirrorscan:staddr=0,cycles=0/1,mbrange=1,bsize=65536,blkno=15/16,errcount=1,"
       "error='Read verification failed'\n"},
      {"DifferenceGoneOnReread",
       2,
       {"-m", "1"},
       [](const Replicas& r) {
         // The pause rewrites this replica, so the re-read matches and the run ends with errcount
         // 0. The next run gets the difference back from here.
         identical(r, 16);
         write_bytes(r[1], 7, 4242, "?");
       },
       [](const Replicas& r) { write_replica(r[1], 16); },
       0,
       ",staddr=0,cycles=1/1,mbrange=1,bsize=65536,blkno=15/16,rusec=#,errcount=0,error='OK'\n"},
      {"FailingRead",
       3,
       {"-m", "1"},
       [](const Replicas& r) {
         // The difference in the third replica exists to cause a pause at block 5. During that
         // pause reads of the second replica are broken, so the re-read fails and the run stops
         // with blkno=5.
         identical(r, 16);
         write_bytes(r[2], 5, 0, "?");
       },
       [](const Replicas& r) { ASSERT_TRUE(mirrorscan::testing::break_reads_of(r[1])); },
       255,
       ",staddr=0,cycles=0/1,mbrange=1,bsize=65536,blkno=5/16,rusec=#,errcount=1,"
       "error='Error reading block data buffer'\n"},
      {"ShortDevice",
       2,
       {"-m", "1"},
       [](const Replicas& r) {
         // The second device ends after block 10. With eight reads in flight its end can be met
         // while earlier blocks still wait for comparison, yet the error must come in the same
         // place as at depth 1.
         write_replica(r[0], 16);
         write_replica(r[1], 11);
       },
       nullptr,
       255,
       "Starting cycle 1 of 1 on blocks 0 - 16, with block size: 65536\n"},
      {"SeveralDifferingPairsInOneBlock",
       3,
       {"-m", "1"},
       [](const Replicas& r) {
         // Two replicas differ from the first at different offsets of one block, and the count
         // passes the limit of three within block 4, where the run stops.
         identical(r, 16);
         write_bytes(r[1], 4, 10, "x");
         write_bytes(r[2], 4, 20, "y");
       },
       nullptr,
       255,
       ",staddr=0,cycles=0/1,mbrange=1,bsize=65536,blkno=4/16,rusec=#,errcount=4,"
       "error='Too many (3) read verification failures'\n"},
      {"FourLastingDifferencesInTheSecondCycle",
       2,
       {"-m", "1", "-c", "2", "-o", "2"},
       [](const Replicas& r) {
         // Reverse order meets the changed blocks as 9, 6, 3 and 1, so block 1 brings the count to
         // four and ends the run with blkno=1.
         identical(r, 16);
         for (long long block : {1, 3, 6, 9}) write_bytes(r[1], block, 1000, "!");
       },
       nullptr,
       255,
       ",staddr=0,cycles=0/2,mbrange=1,bsize=65536,blkno=1/16,rusec=#,errcount=4,"
       "error='Too many (3) read verification failures'\n"},
      {"ReverseOrderWithStartAddress",
       2,
       {"-m", "2", "-o", "2", "-s", "5"},
       [](const Replicas& r) {
         // Start 5 skips blocks 31 to 27, so reading begins at 26 and both changed blocks are
         // still visited. The second change is in the first device and in the last byte of its
         // block.
         identical(r, 32);
         write_bytes(r[1], 20, 3, "#");
         write_bytes(r[0], 2, 65535, "#");
       },
       nullptr,
       255,
       "//mirrorscan:staddr=5,cycles=0/1,mbrange=2,bsize=65536,blkno=0/32,errcount=2,"
       "error='Read verification failed'\n"},
      {"ChunkOrder",
       2,
       {"-m", "15", "-o", "3"},
       [](const Replicas& r) {
         // The 240 blocks form four chunks read as 3, 1, 2, 0. Block 239 is therefore read at
         // position 59, ahead of block 100 at position 100, and the run ends at block 59.
         identical(r, 240);
         write_bytes(r[1], 100, 64, "#");
         write_bytes(r[1], 239, 64, "#");
       },
       nullptr,
       255,
       "//mirrorscan:staddr=0,cycles=0/1,mbrange=15,bsize=65536,blkno=59/240,errcount=2,"
       "error='Read verification failed'\n"},
      {"ChunkOrderWithStartAddressOnSevenDevices",
       7,
       {"-m", "15", "-o", "3", "-s", "61", "-c", "2"},
       [](const Replicas& r) { identical(r, 240); },
       nullptr,
       0,
       ",staddr=61,cycles=2/2,mbrange=15,bsize=65536,blkno=59/240,rusec=#,errcount=0,"
       "error='OK'\n"},
  };
}

// GoogleTest finds this through the namespace of DepthCase, so the two have to stay together.
void PrintTo(const DepthCase& c, std::ostream* os) { *os << c.name; }

// Both runs of a case use the same directory and paths. The program prints device paths, so other
// names would make the outputs differ.
class MirrorscanQueueDepthTest : public ::testing::TestWithParam<DepthCase> {
 protected:
  void SetUp() override {
    // An empty path means that no usable directory was found. Skipping in SetUp also keeps the
    // test body from running.
    if (scratch_.path().empty()) GTEST_SKIP() << "no file system here takes O_DIRECT";
    for (int i = 0; i < GetParam().devices; ++i) {
      replicas_.paths.push_back(scratch_.file(std::string(1, static_cast<char>('a' + i))));
    }
  }

  struct Run {
    RunOutput output;
    int pauses = 0;
  };

  // Writes the replicas afresh, then runs the program within this process, which lets the callback
  // count pauses and alter the files between a read and its re-read.
  Run run_with_depth(const std::string& depth) {
    const DepthCase& c = GetParam();
    c.make(replicas_);
    std::vector<std::string> args{"-q", depth};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), replicas_.paths.begin(), replicas_.paths.end());
    Run run;
    run.output = mirrorscan::testing::run_in_process(args, [&] {
      ++run.pauses;
      // Calling an empty std::function would throw, and several cases leave this one null.
      if (c.on_pause) c.on_pause(replicas_);
    });
    return run;
  }

  ScratchDir scratch_;
  Replicas replicas_;
};

TEST_P(MirrorscanQueueDepthTest, EightReadsInFlightPrintWhatOneAtATimePrints) {
  const DepthCase& c = GetParam();
  // Depth 1 goes first because it is the reference for everything below.
  const Run serial = run_with_depth("1");
  const Run ring = run_with_depth("8");

  EXPECT_EQ(serial.output.status, c.status) << serial.output.err;
  EXPECT_TRUE(without_time_figures(serial.output.out).ends_with(c.out_ends)) << serial.output.out;
  EXPECT_EQ(ring.output.status, serial.output.status);
  EXPECT_EQ(ring.pauses, serial.pauses);
  EXPECT_EQ(without_time_figures(ring.output.out), without_time_figures(serial.output.out));
  // Compared without masking, so a measured time on standard error would make this check
  // unreliable.
  EXPECT_EQ(ring.output.err, serial.output.err);
}

INSTANTIATE_TEST_SUITE_P(Runs, MirrorscanQueueDepthTest, ::testing::ValuesIn(depth_cases()),
                         [](const auto& info) { return info.param.name; });

// Where the kernel refuses io_uring the run says so once and is the run of depth 1. Where it
// gives a ring but will not have our buffers made known to it, the reads go the ordinary way
// and nothing is said.
TEST(MirrorscanNoIoUringTest, RefusalsLeaveTheRunOfDepthOne) {
  const ScratchDir scratch;
  if (scratch.path().empty()) GTEST_SKIP() << "no file system here takes O_DIRECT";
  const std::string a = scratch.file("a");
  const std::string b = scratch.file("b");
  const std::string c = scratch.file("c");
  write_replica(a, 16);
  write_replica(b, 16);
  // Twelve blocks, 0 to 11, so each run ends with the same error at block 12. Such a run prints no
  // time figures, which allows the exact comparison of standard output below.
  write_replica(c, 12);
  const auto run = [&](const std::string& depth, void (*in_child)()) {
    return mirrorscan::testing::run_program({MIRRORSCAN_BIN, "-q", depth, "-m", "1", a, b, c},
                                            in_child);
  };
  const RunOutput serial = run("1", nullptr);
  EXPECT_EQ(serial.status, 255);
  EXPECT_TRUE(
      serial.err.ends_with("Error reading data block 12 from device " + c + " -> got EOF!\n"))
      << serial.err;

  struct Refusal {
    const char* name;
    void (*in_child)();
    std::string note;
  };
  // "Function not implemented" is the system's text for ENOSYS.
  const Refusal refusals[] = {
      {"no ring", mirrorscan::testing::refuse_io_uring,
       "NOTE: Cannot set up io_uring (Function not implemented), reading with queue depth 1\n"},
      {"no registration", mirrorscan::testing::refuse_io_uring_register, ""},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    const RunOutput refused = run("8", refusal.in_child);
    EXPECT_EQ(refused.status, serial.status);
    EXPECT_EQ(refused.out, serial.out);
    // The note must come before the other errors and appear once; for the second refusal it is
    // empty, so the texts must be equal.
    EXPECT_EQ(refused.err, refusal.note + serial.err);
  }
}

}  // namespace
