// pellctl metrics: the exposition read back by the Prometheus client's own
// parser, and the file written for the textfile collector at once or not at
// all.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "node_digest.hpp"
#include "pellctl_fixture.hpp"
#include "prometheus_tools.hpp"
#include "store_reader.hpp"

namespace {

namespace fs = std::filesystem;

class Metrics : public PellctlStore {
 protected:
  // The base class seeds the store first. A skip issued in SetUp keeps the test body from running,
  // so without the parser the whole fixture is skipped, including tests that never call it.
  void SetUp() override {
    PellctlStore::SetUp();
    const std::string missing = prometheus_parser_missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
  }

  // The digest the store gives the node, in decimal.
  std::string digest(const std::string& node) {
    const std::map<std::string, uint64_t> digests = pellctl::node_digests(pellctl::read_store(work()));
    auto it = digests.find(node);
    EXPECT_NE(it, digests.end()) << node;
    return it != digests.end() ? std::to_string(it->second) : "none";
  }

  // Sorted because directory iteration has no defined order. Hidden names are listed too, so a
  // leftover temporary file shows up whatever it is called.
  std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(Metrics, ParsedBackByThePrometheusParser) {
  // B last pinged at 1000 (long ago): silent; S has lost its only member record.
  write_file(path("Node/" + B + "/lastping"), "1000\n");
  fs::remove_all(path("VDisk/" + S + "/memberinfo/" + A));
  const std::string out = tmp_ / "pell.prom";
  const time_t before = time(nullptr);
  RunResult r = pellctl({"metrics", "-o", out});
  const time_t after = time(nullptr);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  std::vector<std::string> lines = prometheus_parsed(out);

  // The file's own time lies within the run.
  ASSERT_FALSE(lines.empty());
  const std::string written = "sample pell_metrics_written_timestamp_seconds  ";
  ASSERT_EQ(lines.back().rfind(written, 0), 0u) << lines.back();
  double at = std::stod(lines.back().substr(written.size()));
  EXPECT_GE(at, static_cast<double>(before));
  EXPECT_LE(at, static_cast<double>(after));
  lines.pop_back();

  EXPECT_EQ(lines, (std::vector<std::string>{
                       "family pell_nodes gauge Nodes in the store, by state.",
                       "sample pell_nodes state=alive 0.0",
                       "sample pell_nodes state=busy 0.0",
                       "sample pell_nodes state=local 1.0",
                       "sample pell_nodes state=silent 1.0",
                       "family pell_datastores gauge Datastores in the store.",
                       "sample pell_datastores  1.0",
                       "family pell_vdisks gauge VDisks in the store, snapshots included.",
                       "sample pell_vdisks  2.0",
                       "family pell_snapshots gauge VDisks in the store that are snapshots.",
                       "sample pell_snapshots  1.0",
                       "family pell_node_last_ping_timestamp_seconds gauge When the node's last "
                       "ping arrived, in seconds since the epoch.",
                       "sample pell_node_last_ping_timestamp_seconds node=" + B + " 1000.0",
                       "family pell_node_last_ping_missing gauge 1 when the store holds no "
                       "readable lastping for the node, else 0.",
                       "sample pell_node_last_ping_missing node=" + B + " 0.0",
                       "family pell_node_state_digest gauge Digest of the node's announced state "
                       "as this store holds it; equal where hosts agree.",
                       // Whole numbers a float64 holds exactly, as the parser reads them.
                       "sample pell_node_state_digest node=" + A + " " + digest(A) + ".0",
                       "sample pell_node_state_digest node=" + B + " " + digest(B) + ".0",
                       "family pell_heartbeat_interval_seconds gauge heartbeat_interval: a node "
                       "silent for 3 of them counts as silent.",
                       "sample pell_heartbeat_interval_seconds  30.0",
                       "family pell_vdisk_members gauge Member records of the vdisk.",
                       "sample pell_vdisk_members vdisk=" + V + " 2.0",
                       "sample pell_vdisk_members vdisk=" + S + " 0.0",
                       "family pell_vdisk_highest_generation gauge Highest membership generation "
                       "count of the vdisk.",
                       "sample pell_vdisk_highest_generation vdisk=" + V + " 3.0",
                       "sample pell_vdisk_highest_generation vdisk=" + S + " 0.0",
                       "family pell_check_problems gauge Problems that pellctl check reports.",
                       "sample pell_check_problems  1.0",
                       "family pell_check_busy_objects gauge Objects that pellctl check left "
                       "unchecked: their lock stayed held by a live process.",
                       "sample pell_check_busy_objects  0.0",
                       "family pell_metrics_written_timestamp_seconds gauge When pellctl metrics "
                       "read the store, in seconds since the epoch.",
                   }));
}

// A mirrored node without a readable lastping has no timestamp but is
// flagged, so that the silent-node alert still sees it; a local node is
// never flagged.
TEST_F(Metrics, NodeWithoutReadablePingIsFlagged) {
  for (const char* content : {"", "garbage\n"}) {
    write_file(path("Node/" + B + "/lastping"), content);
    write_file(path("Node/" + A + "/lastping"), "");
    RunResult r = pellctl({"metrics"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\npell_node_last_ping_missing{node=\"" + B + "\"} 1\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("pell_node_last_ping_missing{node=\"" + A + "\"}"), std::string::npos);
    EXPECT_EQ(r.out.find("pell_node_last_ping_timestamp_seconds{"), std::string::npos);
  }
}

// Debian's own linter of the exposition format finds nothing to complain of.
TEST_F(Metrics, PromtoolFindsNothing) {
  // The fixture's own skip covers just the parser; promtool is a separate program and needs its
  // own test for presence.
  const std::string missing = promtool_missing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  write_file(path("Node/" + B + "/lastping"), "1000\n");
  const std::string out = tmp_ / "pell.prom";
  ASSERT_EQ(pellctl({"metrics", "-o", out}).status, 0);
  RunResult r = promtool_check_metrics(out);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Both streams must be empty, since a linter may print advice and still exit with 0.
  EXPECT_EQ(r.out + r.err, "");
}

// Standard output carries the same exposition as the file.
TEST_F(Metrics, StandardOutputMatchesTheFile) {
  const std::string out = tmp_ / "pell.prom";
  ASSERT_EQ(pellctl({"metrics", "-o", out}).status, 0);
  RunResult r = pellctl({"metrics"});
  EXPECT_EQ(r.status, 0);
  const std::string file = read_file(out);
  // Everything up to the time of writing, which may differ between the runs.
  const std::string last = "pell_metrics_written_timestamp_seconds ";
  // Guards the comparison below: were the name absent, rfind would return npos and substr would
  // keep the whole text, stamp included.
  ASSERT_NE(file.find(last), std::string::npos);
  // The name also occurs in the HELP and TYPE lines, so rfind is used to cut at the last
  // occurrence, the sample itself. Those two lines are thereby still compared.
  EXPECT_EQ(r.out.substr(0, r.out.rfind(last)), file.substr(0, file.rfind(last)));
}

// An old file is replaced whole; a failed write leaves the directory as it
// was, temporary file included.
TEST_F(Metrics, FileIsReplacedAtOnceOrNotAtAll) {
  // A directory of its own, so that files_in() sees the target and anything the command leaves
  // beside it, and nothing from the seeded store.
  const std::string dir = tmp_ / "textfile";
  fs::create_directory(dir);
  write_file(dir + "/pell.prom", "old\n");
  ASSERT_EQ(pellctl({"metrics", "-o", dir + "/pell.prom"}).status, 0);
  EXPECT_EQ(files_in(dir), std::vector<std::string>{"pell.prom"});
  // The new text begins at byte 0, so the old content was replaced and not appended to.
  EXPECT_EQ(read_file(dir + "/pell.prom").rfind("# HELP pell_nodes ", 0), 0u);
  // The mode is exactly 0644: a collector running as another user must be able to read the file.
  EXPECT_EQ(fs::status(dir + "/pell.prom").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);

  // Here the failure comes early: the parent directory does not exist, so not even the temporary
  // file can be made.
  RunResult r = pellctl({"metrics", "-o", dir + "/missing/pell.prom"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("pellctl: cannot create a temporary file next to " + dir +
                            "/missing/pell.prom: No such file or directory",
                        0),
            0u)
      << r.err;
  // A directory in the way of the rename.
  fs::create_directory(dir + "/busy.prom");
  // A file cannot be renamed over a directory, so this run fails at its last step, when the
  // temporary file has already been made.
  write_file(dir + "/busy.prom/x", "");
  r = pellctl({"metrics", "-o", dir + "/busy.prom"});
  EXPECT_EQ(r.status, 1);
  // The listing has the earlier file and the obstacle only; a temporary file left by the failed
  // rename would be a third name.
  EXPECT_EQ(files_in(dir), (std::vector<std::string>{"busy.prom", "pell.prom"}));
}

}  // namespace
