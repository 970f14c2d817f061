// pellctl metrics: the exposition read back by the Prometheus client's own
// parser, and the file written for the textfile collector at once or not at
// all.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "pellctl_fixture.hpp"

namespace {

namespace fs = std::filesystem;

// Debian's interpreter, where python3-prometheus-client lives.
const char* const kPython = "/usr/bin/python3";

const char* const kParse = R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
for f in text_string_to_metric_families(open(sys.argv[1]).read()):
    print("family", f.name, f.type, f.documentation)
    for s in f.samples:
        labels = ",".join("%s=%s" % kv for kv in sorted(s.labels.items()))
        print("sample", s.name, labels, s.value)
)";

class Metrics : public PellctlStore {
 protected:
  void SetUp() override {
    PellctlStore::SetUp();
    if (run_program({kPython, "-c", "import prometheus_client"}).status != 0)
      GTEST_SKIP() << "needs python3-prometheus-client (scripts/install-deps installs it)";
  }

  // The parser's reading of a file, one line per family and sample.
  std::vector<std::string> parsed(const std::string& file) {
    RunResult r = run_program({kPython, "-c", kParse, file});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(Metrics, ParsedBackByThePrometheusParser) {
  // B last pinged 100 s ago: silent; S has lost its only member record.
  const time_t before = time(nullptr);
  write_file(path("Node/" + B + "/lastping"), std::to_string(before - 100) + "\n");
  fs::remove_all(path("VDisk/" + S + "/memberinfo/" + A));
  const std::string out = tmp_ / "pell.prom";
  RunResult r = pellctl({"metrics", "-o", out});
  const time_t after = time(nullptr);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  std::vector<std::string> lines = parsed(out);

  // The age moves with the clock: 100 s plus the time the run took.
  const std::string age = "sample pell_node_last_ping_age_seconds node=" + B + " ";
  auto it = std::find_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.rfind(age, 0) == 0; });
  ASSERT_NE(it, lines.end());
  double seconds = std::stod(it->substr(age.size()));
  EXPECT_GE(seconds, 100.0) << *it;
  EXPECT_LE(seconds, 100.0 + static_cast<double>(after - before)) << *it;
  lines.erase(it);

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
                       "family pell_node_last_ping_age_seconds gauge Seconds since the node's last ping.",
                       "family pell_vdisk_members gauge Member records of the vdisk.",
                       "sample pell_vdisk_members vdisk=" + V + " 2.0",
                       "sample pell_vdisk_members vdisk=" + S + " 0.0",
                       "family pell_vdisk_highest_gen_count gauge Highest membership generation "
                       "count of the vdisk.",
                       "sample pell_vdisk_highest_gen_count vdisk=" + V + " 3.0",
                       "sample pell_vdisk_highest_gen_count vdisk=" + S + " 0.0",
                       "family pell_check_problems gauge Problems that pellctl check reports.",
                       "sample pell_check_problems  1.0",
                   }));
}

// Standard output carries the same exposition as the file.
TEST_F(Metrics, StandardOutputMatchesTheFile) {
  write_file(path("Node/" + B + "/lastping"), "1\n");  // an age that moves slowly enough
  const std::string out = tmp_ / "pell.prom";
  ASSERT_EQ(pellctl({"metrics", "-o", out}).status, 0);
  RunResult r = pellctl({"metrics"});
  EXPECT_EQ(r.status, 0);
  const std::string file = read_file(out);
  EXPECT_EQ(r.out.substr(0, r.out.find("pell_node_last_ping")),
            file.substr(0, file.find("pell_node_last_ping")));
  EXPECT_EQ(r.out.substr(r.out.find("# HELP pell_vdisk_members")),
            file.substr(file.find("# HELP pell_vdisk_members")));
}

// An old file is replaced whole; a failed write leaves the directory as it
// was, temporary file included.
TEST_F(Metrics, FileIsReplacedAtOnceOrNotAtAll) {
  const std::string dir = tmp_ / "textfile";
  fs::create_directory(dir);
  write_file(dir + "/pell.prom", "old\n");
  ASSERT_EQ(pellctl({"metrics", "-o", dir + "/pell.prom"}).status, 0);
  EXPECT_EQ(files_in(dir), std::vector<std::string>{"pell.prom"});
  EXPECT_EQ(read_file(dir + "/pell.prom").rfind("# HELP pell_nodes ", 0), 0u);
  EXPECT_EQ(fs::status(dir + "/pell.prom").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);

  RunResult r = pellctl({"metrics", "-o", dir + "/missing/pell.prom"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("pellctl: cannot create a temporary file next to " + dir +
                            "/missing/pell.prom: No such file or directory",
                        0),
            0u)
      << r.err;
  // A directory in the way of the rename.
  fs::create_directory(dir + "/busy.prom");
  write_file(dir + "/busy.prom/x", "");
  r = pellctl({"metrics", "-o", dir + "/busy.prom"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(files_in(dir), (std::vector<std::string>{"busy.prom", "pell.prom"}));
}

}  // namespace
