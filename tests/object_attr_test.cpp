/*
 * Checks how small attribute files are loaded and stored, by the results returned, the bytes left
 * behind and the lines logged. The fixture opens a temporary directory once, and its tests pass
 * that descriptor with a file name to StringLoad, AttrLoad and AttrStore, while FileLoad gets a
 * descriptor the test opened itself. The captured log is shared by all steps of a test, so the
 * table of loads clears it before each load. The last test stands apart from the fixture: it fills
 * a small tmpfs and follows the error counter and the limit on log lines across two statistics
 * periods.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "metrics.hpp"
#include "object.hpp"
#include "object/store_internal.hpp"
#include "open_fds.hpp"
#include "small_fs.hpp"
#include "temp_dir.hpp"

namespace {

class AttrTest : public ::testing::Test {
 protected:
  // Relies on dir_ being declared first: the directory exists before this body opens it, and the
  // destructor closes the descriptor before dir_ is destroyed.
  AttrTest() { dirfd_ = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }
  ~AttrTest() override { close(dirfd_); }

  TempDir dir_;
  int dirfd_;
  LogCapture log_;
};

// One attribute file read both ways. The text load goes into a 32-byte
// field followed by a guard byte; the numeric load asks for one "%u".
struct LoadCase {
  const char* name;
  std::string content;  // "<none>" for a missing file
  int text_result;
  std::string text;  // the whole field after the load, guard byte excluded
  // Conversions made, as scanf counts them: 1 for a number, 0 when the text does not match, -1
  // when the input ends first or the load fails.
  int num_result;
  unsigned num;
  std::vector<std::string> text_lines, num_lines;
};

std::string untouched() { return std::string(32, 'Z'); }

// Takes at most 32 characters; a longer s would make the unsigned subtraction wrap to a huge
// count.
std::string zero_padded(const std::string& s) { return s + std::string(32 - s.size(), '\0'); }

TEST_F(AttrTest, TextAndNumericLoadsOfOneFile) {
  const std::string a32(32, 'a'), a33(33, 'a');
  // These two sit on either side of the size limit. At 255 bytes the file is still read, so the
  // number 1 is found and only the text is too long for its field; at 256 both loads refuse it as
  // oversized.
  const std::string one_and_spaces = "1" + std::string(253, ' ') + "\n";  // 255 bytes
  const std::string oversized = std::string(255, ' ') + "\n";             // 256 bytes
  // A text result is the length without the newline, or -1. Zero is ambiguous: a lone newline
  // clears the field, while an empty file leaves it as it was. A text of exactly 32 characters
  // fills the field with no terminator, and 33 fail without writing any.
  const LoadCase cases[] = {
      {"number", "5\n", 1, zero_padded("5"), 1, 5, {}, {}},
      {"number and junk", "5x\n", 2, zero_padded("5x"), 1, 5, {}, {}},
      {"no number", "x\n", 1, zero_padded("x"), 0, 0, {}, {}},
      {"lone newline", "\n", 0, zero_padded(""), -1, 0, {}, {}},
      {"empty", "", 0, untouched(), -1, 0, {}, {"error: AttrLoad(): Empty file k"}},
      {"no newline",
       "5",
       -1,
       untouched(),
       -1,
       0,
       {"error: StringLoad(): Malformed file k"},
       {"error: AttrLoad(): Malformed file k"}},
      {"255 bytes",
       one_and_spaces,
       -1,
       untouched(),
       1,
       1,
       {"error: StringLoad(): String too long in k: " + one_and_spaces.substr(0, 254)},
       {}},
      {"256 bytes",
       oversized,
       -1,
       untouched(),
       -1,
       0,
       {"error: StringLoad(): Oversized file k"},
       {"error: AttrLoad(): Oversized file k"}},
      {"4 KiB",
       std::string(4095, ' ') + "\n",
       -1,
       untouched(),
       -1,
       0,
       {"error: StringLoad(): Oversized file k"},
       {"error: AttrLoad(): Oversized file k"}},
      {"fills the field", a32 + "\n", 32, a32, 0, 0, {}, {}},
      {"one too long",
       a33 + "\n",
       -1,
       untouched(),
       0,
       0,
       {"error: StringLoad(): String too long in k: " + a33},
       {}},
      {"missing",
       "<none>",
       -1,
       untouched(),
       -1,
       0,
       {"error: fd_openat(): openat(k): No such file or directory"},
       {"error: fd_openat(): openat(k): No such file or directory"}},
  };
  size_t fds = open_fd_count();
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's file, so that the missing case really finds none.
    unlink((dir_ / "k").c_str());
    if (c.content != "<none>") write_file(dir_ / "k", c.content);

    char field[33];
    memset(field, 'Z', sizeof(field));
    log_.clear();
    EXPECT_EQ(StringLoad(dirfd_, "k", field, 32), c.text_result);
    EXPECT_EQ(std::string(field, 32), c.text);
    EXPECT_EQ(field[32], 'Z') << "the load wrote past its field";
    EXPECT_EQ(log_.lines(), c.text_lines);

    // Starts at 0 because the cases without a number expect 0 afterwards, which shows that nothing
    // else was stored.
    unsigned num = 0;
    log_.clear();
    EXPECT_EQ(AttrLoad(dirfd_, "k", "%u", &num), c.num_result);
    EXPECT_EQ(num, c.num);
    EXPECT_EQ(log_.lines(), c.num_lines);
  }
  EXPECT_EQ(open_fd_count(), fds) << "every load closes its file";
}

TEST_F(AttrTest, A255ByteTextFitsAWideEnoughDestination) {
  const std::string text(254, 't');
  write_file(dir_ / "k", text + "\n");
  // The file is 254 characters and a newline, the largest size accepted; without the newline the
  // text leaves one byte here for the zero.
  char dst[255];
  EXPECT_EQ(StringLoad(dirfd_, "k", dst, sizeof(dst)), 254);
  EXPECT_EQ(std::string(dst, 254), text);
  EXPECT_EQ(dst[254], '\0');
}

TEST_F(AttrTest, UnseekableFileFailsWithTheSeekError) {
  // A FIFO can be opened but not seeked, so both loads get past the open and fail at lseek.
  ASSERT_EQ(mkfifo((dir_ / "k").c_str(), 0666), 0);
  // A writer keeps the loads' read-only opens from blocking.
  int writer = open((dir_ / "k").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  char field[32];
  unsigned num;
  EXPECT_EQ(StringLoad(dirfd_, "k", field, sizeof(field)), -1);
  EXPECT_EQ(AttrLoad(dirfd_, "k", "%u", &num), -1);
  close(writer);
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"error: StringLoad(): lseek(k): Illegal seek",
                                                    "error: AttrLoad(): lseek(k): Illegal seek"}));
}

TEST_F(AttrTest, StoreWritesTheValueAndTruncatesALongerOne) {
  mode_t saved_mask = umask(022);  // as the daemon runs
  // Ten characters, a dash, six digits and the newline make 18.
  EXPECT_EQ(AttrStore(dirfd_, "name", "%s-%u\n", "long-value", 123456u), 18);
  EXPECT_EQ(read_file(dir_ / "name"), "long-value-123456\n");
  // Without truncation the tail of the longer value would remain after these two bytes.
  EXPECT_EQ(AttrStore(dirfd_, "name", "%u\n", 7u), 2);
  EXPECT_EQ(read_file(dir_ / "name"), "7\n");
  struct stat st;
  ASSERT_EQ(stat((dir_ / "name").c_str(), &st), 0);
  umask(saved_mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "mode 0666 less the umask";
  EXPECT_TRUE(log_.lines().empty()) << "AttrStore logs nothing itself";
}

// What a file held before the store, and whether the store leaves it alone:
// a file holding the bytes already keeps its times; any other is rewritten
// to exactly the value, whatever it held.
TEST_F(AttrTest, StoreLeavesAFileThatHoldsTheValueAlone) {
  // Longer than the 255 bytes the loads accept, so the comparison with the held content has to go
  // beyond that limit. The case that differs only in byte 300 needs it to reach the very end.
  std::string list;
  for (int i = 1; i <= 60; i++) list += std::to_string(1000 + i) + "\n";  // 300 bytes
  struct Case {
    const char* name;
    std::string held;
    std::string value;
    bool left_alone;
  } cases[] = {
      {"same value", "12\n", "12\n", true},
      {"same list past 255 bytes", list, list, true},
      {"empty value, always rewritten", "", "", false},
      {"emptied", "", "12\n", false},
      {"cut short", "1", "12\n", false},
      {"longer value", "123456789\n", "12\n", false},
      {"one byte more", "12\n\n", "12\n", false},
      {"same length", "13\n", "12\n", false},
      {"list, last byte", list.substr(0, list.size() - 1) + "x", list, false},
      {"to empty", "12\n", "", false},
  };
  // Access and modification time, far in the past: any rewrite moves the modification time to the
  // present, so finding 1000000 again means the file was not written.
  const struct timespec old_times[2] = {{1000000, 0}, {1000000, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir_ / "k", c.held);
    ASSERT_EQ(utimensat(dirfd_, "k", old_times, 0), 0);
    // The result is the value's length whether or not the file was rewritten, so callers cannot
    // tell the two apart by it.
    EXPECT_EQ(AttrStore(dirfd_, "k", "%s", c.value.c_str()), static_cast<int>(c.value.size()));
    EXPECT_EQ(read_file(dir_ / "k"), c.value);
    struct stat st;
    ASSERT_EQ(stat((dir_ / "k").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec == 1000000, c.left_alone);
  }
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(AttrTest, StoreFailuresAreMinusOneWithTheWrappersLine) {
  EXPECT_EQ(AttrStore(dirfd_, "nodir/name", "%u\n", 1u), -1);
  // /dev/full opens fine and fails every write.
  EXPECT_EQ(AttrStore(dirfd_, "/dev/full", "%u\n", 12u), -1);
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                              "error: fd_openat(): openat(nodir/name): No such file or directory",
                              "error: buf_tx(): write(3): No space left on device"}));
}

TEST_F(AttrTest, FileLoadReadsAWholeFileOfAnySize) {
  std::string content;
  for (int i = 0; i < 200; i++) content += std::to_string(i) + "\n";
  content += "last line without newline";
  write_file(dir_ / "list", content);
  int fd = open((dir_ / "list").c_str(), O_RDONLY | O_CLOEXEC);
  std::string buf = "old";
  EXPECT_EQ(FileLoad(fd, buf), static_cast<ssize_t>(content.size()));
  EXPECT_EQ(buf, content);
  close(fd);

  write_file(dir_ / "empty", "");
  fd = open((dir_ / "empty").c_str(), O_RDONLY | O_CLOEXEC);
  buf = "old";
  EXPECT_EQ(FileLoad(fd, buf), 0);
  // An empty file leaves the buffer alone just as a failure does; only the result, 0 or -1,
  // separates them.
  EXPECT_EQ(buf, "old");
  close(fd);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(AttrTest, FileLoadThatCannotReadLeavesTheBuffer) {
  write_file(dir_ / "list", "a\nb\n");
  // Write-only, so the descriptor is valid but the read on it fails.
  int fd = open((dir_ / "list").c_str(), O_WRONLY | O_CLOEXEC);
  std::string buf = "old";
  EXPECT_EQ(FileLoad(fd, buf), -1);
  EXPECT_EQ(buf, "old");
  close(fd);
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{"error: buf_rx(): read(4): Bad file descriptor"}));

  int pipefd[2];
  ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
  EXPECT_EQ(FileLoad(pipefd[0], buf), -1) << "an unseekable descriptor";
  close(pipefd[0]);
  close(pipefd[1]);
}

}  // namespace

// A full store: every file that could not be written is counted; of the
// lines about them (the write wrapper's and the one naming the file) only the
// first of the statistics period are errors, the rest go out at debug and
// the report says how many and which was last.
TEST(AttrFullStore, FailedWritesCountedAndTheirLinesBounded) {
  TempDir dir;
  const std::string store = dir / "store";
  ASSERT_EQ(mkdir(store.c_str(), 0777), 0);
  std::string why;
  if (!mount_small_tmpfs(store, "4k", why)) GTEST_SKIP() << why;
  fill_file_system(store + "/filler");
  int dirfd = open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirfd, 0);
  // Created only after the file system is full, so that the setup adds no lines.
  LogCapture log;
  metrics_counters_start();
  store_write_lines_report();  // a period of its own
  const unsigned writes = kStoreWriteLinesPerPeriod + 3;
  for (unsigned i = 0; i < writes; i++)
    EXPECT_EQ(attr_write("NodeCreate", dirfd, store.c_str(), ("k" + std::to_string(i)).c_str(),
                         "%u", i),
              -1);
  // Taken before the next period begins, since the write after the report logs errors of its own.
  const std::vector<std::string> errors = log.at(LOG_ERR);
  store_write_lines_report();
  EXPECT_EQ(attr_write("NodeCreate", dirfd, store.c_str(), "again", "1"), -1);
  close(dirfd);
  umount2(store.c_str(), MNT_DETACH);

  // The report ends the period for log lines but not this count, which also includes the write to
  // again.
  EXPECT_EQ(daemon_counters().store_write_errors, writes + 1);
  // Each failed write within the limit logs two errors, one from the wrapper and one naming the
  // file.
  ASSERT_EQ(errors.size(), 2 * kStoreWriteLinesPerPeriod) << log.dump();
  EXPECT_EQ(errors[0], "error: buf_tx(): write(2): No space left on device");
  EXPECT_EQ(errors[1], "error: NodeCreate(): Failed to write " + store + "/k0");
  EXPECT_EQ(log.matching("debug: NodeCreate(): Failed to write ").size(), 3u) << log.dump();
  EXPECT_TRUE(log.has("notice: stats(): STORE: suppressed 3 lines about failed store writes (last " +
                      store + "/k" + std::to_string(writes - 1) + ")"))
      << log.dump();
  EXPECT_TRUE(log.has("error: NodeCreate(): Failed to write " + store + "/again"))
      << "a new period logs again\n"
      << log.dump();
}
