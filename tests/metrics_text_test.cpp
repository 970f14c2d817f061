// The daemon's metrics file: its text read back by the Prometheus client's
// parser and checked by promtool, label escaping, histogram buckets, and the
// file replaced at once or not at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "exposition.hpp"
#include "metrics.hpp"
#include "prometheus_tools.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Compares whole lines, so an expected string must carry the full name, each label and the value
// as the parser prints it; a prefix does not match.
bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Most tests here take the same path: fill a DaemonCounters, wrap it in a view, render it with
// daemon_metrics_text and compare the lines the parser reads back. Checking the parsed form rather
// than the raw text shows that a client really understands the output.
class MetricsText : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so without the parser the whole fixture is
  // skipped, even the tests that never call parse.
  void SetUp() override {
    const std::string missing = prometheus_parser_missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
  }

  // Gives one "family name type help" line per family and one "sample name labels value" line per
  // sample. Each call overwrites the same file in tmp_.
  std::vector<std::string> parse(const std::string& text) {
    const std::string file = tmp_ / "pelld.prom";
    write_file(file, text);
    return prometheus_parsed(file);
  }

  // Counters with a distinct value in every place.
  DaemonCounters sample_counters() {
    // Only some slots of each array are filled; CountersInTheirSeries expects the others, such as
    // reason=framing, to read 0.
    DaemonCounters c;
    c.start_time = 1700000000;
    c.bytes_received = 4096;
    c.bytes_sent = 8192;
    c.kernel_drops = 3;
    c.receive_buffer_bytes = 425984;
    c.dropped[static_cast<size_t>(DropReason::kUnlistedHost)] = 5;
    c.dropped[static_cast<size_t>(DropReason::kAuthReplay)] = 6;
    c.vdisk_groups_applied = 40;
    c.vdisk_groups_failed = 2;
    c.store_write_errors = 14;
    c.local_memberships_kept = 4;
    c.fence_checks[static_cast<size_t>(FenceOutcome::kTimedOut)] = 1;
    c.fence_check_stalls = 14;
    c.lock_waits[static_cast<size_t>(LockKind::kVDisk)] = 7;
    c.lock_timeouts[static_cast<size_t>(LockKind::kDatastore)] = 8;
    // The first index is the lock kind and the second the reason for removal; slot 0 comes out as
    // reason=stale.
    c.locks_removed[static_cast<size_t>(LockKind::kNode)][0] = 9;
    c.ctrl_accepted = 11;
    c.ctrl_refused[static_cast<size_t>(CtrlRefusal::kTooMany)] = 12;
    c.ctrl_commands[static_cast<size_t>(CtrlCommand::kDsPing)] = 13;
    c.last_ping_round = 1700000100;
    return c;
  }

  // The view points at c and at the fixture's two arrays instead of owning them, so c must outlive
  // the view. Pass a named variable, not a temporary.
  DaemonMetricsView view_of(const DaemonCounters& c) {
    DaemonMetricsView v;
    v.counters = &c;
    v.version = "0.9.0";
    v.written = 1700000200;
    v.interval = 15;
    // The value tells both the array and the index it came from: 106 can only be received slot 6
    // (unknown) and 205 only sent slot 5 (heartbeat). A swapped array or shifted label therefore
    // shows up as a wrong number.
    for (size_t i = 0; i < kReceivedTypes; i++) received_[i] = static_cast<int64_t>(100 + i);
    for (size_t i = 0; i < kSentTypes; i++) sent_[i] = static_cast<int64_t>(200 + i);
    v.received = received_;
    v.sent = sent_;
    return v;
  }

  TempDir tmp_;
  // Members rather than locals of view_of, because the view it returns still refers to them.
  int64_t received_[kReceivedTypes] = {};
  int64_t sent_[kSentTypes] = {};
};

TEST_F(MetricsText, EveryFamilyWithItsType) {
  DaemonCounters c = sample_counters();
  std::vector<std::string> families;
  // Cuts the help text off each family line. The name starts at 7, after "family ", so the inner
  // find gives the space behind the name and the outer one the space behind the type: for
  // pelld_build_info these are 23 and 29, and the first 29 characters are kept.
  for (const std::string& l : parse(daemon_metrics_text(view_of(c))))
    if (l.rfind("family ", 0) == 0)
      families.push_back(l.substr(0, l.find(' ', l.find(' ', 7) + 1)));
  // The whole vector is compared, so a new, missing or reordered family fails here. The parser
  // names a counter family without the _total suffix that its samples carry.
  EXPECT_EQ(families, (std::vector<std::string>{
                          "family pelld_build_info gauge",
                          "family pelld_start_time_seconds gauge",
                          "family pelld_metrics_written_timestamp_seconds gauge",
                          "family pelld_metrics_interval_seconds gauge",
                          "family pelld_last_ping_round_timestamp_seconds gauge",
                          "family pelld_datagrams_received counter",
                          "family pelld_datagrams_sent counter",
                          "family pelld_received_bytes counter",
                          "family pelld_sent_bytes counter",
                          "family pelld_receive_buffer_dropped_datagrams counter",
                          "family pelld_receive_buffer_bytes gauge",
                          "family pelld_datagrams_dropped counter",
                          "family pelld_vdisk_groups counter",
                          "family pelld_store_write_errors counter",
                          "family pelld_local_memberships_kept counter",
                          "family pelld_fence_checks counter",
                          "family pelld_fence_check_stalls counter",
                          "family pelld_lock_waits counter",
                          "family pelld_lock_timeouts counter",
                          "family pelld_lock_files_removed counter",
                          "family pelld_control_connections_accepted counter",
                          "family pelld_control_connections_refused counter",
                          "family pelld_control_commands counter",
                          "family pelld_datagram_apply_seconds histogram",
                      }));
}

// Each counter lands in its own series, and every label value of a list is
// shown, at 0 too.
TEST_F(MetricsText, CountersInTheirSeries) {
  DaemonCounters c = sample_counters();
  std::vector<std::string> lines = parse(daemon_metrics_text(view_of(c)));
  // A sample without labels has two spaces before its value, since the label field between them is
  // empty. Several labels are joined by commas, and integers are read back as floats.
  const char* const expected[] = {
      "sample pelld_build_info version=0.9.0 1.0",
      "sample pelld_start_time_seconds  1700000000.0",
      "sample pelld_metrics_written_timestamp_seconds  1700000200.0",
      "sample pelld_metrics_interval_seconds  15.0",
      "sample pelld_last_ping_round_timestamp_seconds  1700000100.0",
      "sample pelld_datagrams_received_total type=ping 100.0",
      "sample pelld_datagrams_received_total type=unknown 106.0",
      "sample pelld_datagrams_sent_total type=ds_ping 201.0",
      "sample pelld_datagrams_sent_total type=heartbeat 205.0",
      "sample pelld_received_bytes_total  4096.0",
      "sample pelld_sent_bytes_total  8192.0",
      "sample pelld_receive_buffer_dropped_datagrams_total  3.0",
      "sample pelld_local_memberships_kept_total  4.0",
      "sample pelld_receive_buffer_bytes  425984.0",
      "sample pelld_datagrams_dropped_total reason=framing 0.0",
      "sample pelld_datagrams_dropped_total reason=unlisted_host 5.0",
      "sample pelld_datagrams_dropped_total reason=replay 6.0",
      "sample pelld_vdisk_groups_total outcome=applied 40.0",
      "sample pelld_vdisk_groups_total outcome=failed 2.0",
      "sample pelld_store_write_errors_total  14.0",
      "sample pelld_fence_checks_total outcome=ok 0.0",
      "sample pelld_fence_checks_total outcome=timed_out 1.0",
      "sample pelld_fence_check_stalls_total  14.0",
      "sample pelld_lock_waits_total kind=vdisk 7.0",
      "sample pelld_lock_timeouts_total kind=datastore 8.0",
      "sample pelld_lock_files_removed_total kind=node,reason=stale 9.0",
      "sample pelld_control_connections_accepted_total  11.0",
      "sample pelld_control_connections_refused_total reason=too_many_connections 12.0",
      "sample pelld_control_commands_total command=ds_ping 13.0",
  };
  for (const char* line : expected) EXPECT_TRUE(has(lines, line)) << line;
  EXPECT_FALSE(has(lines, "sample pelld_datagrams_sent_total type=unknown 0.0"));
}

// Before the socket is open and before the first round, the two values that
// do not exist yet are left out rather than shown as 0.
TEST_F(MetricsText, NothingShownThatDoesNotExistYet) {
  DaemonCounters c;
  // The raw text is searched instead of the parsed samples, so a family header left behind without
  // a sample would fail too.
  std::string text = daemon_metrics_text(view_of(c));
  EXPECT_EQ(text.find("pelld_receive_buffer_bytes"), std::string::npos);
  EXPECT_EQ(text.find("pelld_last_ping_round_timestamp_seconds"), std::string::npos);
}

TEST_F(MetricsText, HistogramBucketsAreCumulative) {
  // The observations go to state outside the fixture, and the exact counts below hold only if it
  // starts empty, so this call must come before the first observation.
  metrics_counters_start();
  for (double s : {0.0005, 0.001, 0.003, 0.2, 0.2, 7.0, 30.0}) observe_apply_seconds(s);
  DaemonCounters c = daemon_counters();
  std::vector<std::string> lines = parse(daemon_metrics_text(view_of(c)));
  const std::string b = "sample pelld_datagram_apply_seconds_bucket le=";
  // Each bucket counts the observations up to and including its bound: 0.0005 and 0.001 give 2 at
  // 0.001, 0.003 makes 3 at 0.005, the two 0.2 make 5 at 0.25, 7.0 makes 6 at 10, and 30.0 is
  // counted only in +Inf.
  const char* const expected[] = {"0.001 2.0", "0.0025 2.0", "0.005 3.0", "0.1 3.0",
                                  "0.25 5.0",  "5 5.0",      "10 6.0",    "+Inf 7.0"};
  for (const char* e : expected) EXPECT_TRUE(has(lines, b + e)) << e;
  EXPECT_TRUE(has(lines, "sample pelld_datagram_apply_seconds_count  7.0"));
  // The sum is looked up by prefix because its printed digits may carry rounding from the floating
  // point additions; its value is compared with a tolerance below.
  auto sum = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("sample pelld_datagram_apply_seconds_sum  ", 0) == 0;
  });
  // Must stop the test here, as the next line dereferences the iterator.
  ASSERT_NE(sum, lines.end());
  // 0.0045 from the three small values, 0.4 from the two of 0.2 and 37 from the last two. The
  // substring starts at the space, which stod skips.
  EXPECT_NEAR(std::stod(sum->substr(sum->rfind(' '))), 37.4045, 1e-9);
}

TEST_F(MetricsText, LabelValuesEscaped) {
  // Holds the three characters that need escaping in a label value: a quote, a backslash and a
  // newline.
  const std::string nasty = "a\"b\\c\nd";
  EXPECT_EQ(escape_label_value(nasty), "a\\\"b\\\\c\\nd");
  Exposition out;
  out.family("t_info", "gauge", "help with \\ and\nnewline");
  out.sample("t_info", {{"v", nasty}}, uint64_t{1});
  // The parser hands back the texts as they were (printed with their newlines).
  std::string back;
  // Joined into one string because the label and the help contain newlines themselves, so the
  // comparison does not depend on how the parser's output was split into lines.
  for (const std::string& l : parse(out.text())) back += l + "\n";
  EXPECT_EQ(back,
            "family t_info gauge help with \\ and\nnewline\nsample t_info v=" + nasty + " 1.0\n")
      << out.text();
}

TEST_F(MetricsText, PromtoolFindsNothing) {
  // A second tool besides the parser checked in SetUp, so this test can be skipped on its own.
  const std::string missing = promtool_missing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  DaemonCounters filled = sample_counters();
  DaemonCounters empty;
  // The filled counters show the two optional gauges and the empty ones leave them out, so both
  // shapes of the text are checked.
  for (const DaemonCounters* c : {&filled, &empty}) {
    const std::string file = tmp_ / "pelld.prom";
    write_file(file, daemon_metrics_text(view_of(*c)));
    RunResult r = promtool_check_metrics(file);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Silence is required as well as status 0, so a remark that does not change the exit status
    // still fails.
    EXPECT_EQ(r.out + r.err, "");
  }
}

// Sorted because directory iteration has no defined order. Directories are listed too, but not
// what is inside them.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The old file stays whole until the new one replaces it; a failure leaves
// the directory as it was.
TEST_F(MetricsText, FileReplacedWholeOrNotAtAll) {
  const std::string file = tmp_ / "pelld.prom";
  write_file(file, "old\n");
  std::string error;
  for (bool sync : {false, true}) {
    ASSERT_TRUE(write_textfile(file, "new\n", sync, error)) << error;
    EXPECT_EQ(read_file(file), "new\n");
    // A temporary file left beside the target would appear as a second name.
    EXPECT_EQ(names_in(tmp_.path()), std::vector<std::string>{"pelld.prom"});
    // Exactly 0644: other users can read the file, but only its owner can write it.
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                  fs::perms::group_read | fs::perms::others_read);
  }
  // A directory in the way of the rename.
  fs::create_directory(tmp_ / "busy.prom");
  // A regular file cannot be renamed over a directory, so this write fails only at its last step,
  // when the temporary file already exists.
  write_file(tmp_ / "busy.prom/x", "");
  EXPECT_FALSE(write_textfile(tmp_ / "busy.prom", "x\n", false, error));
  // Only the start is compared; the rest is the reason for the failure.
  EXPECT_EQ(error.rfind("cannot write " + (tmp_ / "busy.prom") + ": ", 0), 0u) << error;
  // The temporary file is gone after the failed rename, and the good file next to it is still
  // there.
  EXPECT_EQ(names_in(tmp_.path()), (std::vector<std::string>{"busy.prom", "pelld.prom"}));
  // Here the failure comes earlier: the temporary file is made in the target's own directory,
  // which does not exist, so the message differs from that of a failed rename.
  EXPECT_FALSE(write_textfile(tmp_ / "missing/pelld.prom", "x\n", false, error));
  EXPECT_EQ(error, "cannot create a temporary file next to " + (tmp_ / "missing/pelld.prom") +
                       ": No such file or directory");
}

}  // namespace
