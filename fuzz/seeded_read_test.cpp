// The store harnesses' read after an input: what is said unchanged comes
// from the seeded read, object by object; the rest is read anew.

#include "seeded_read.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "check.hpp"
#include "fuzz_support.hpp"
#include "misc.hpp"
#include "store_reader.hpp"
#include "temp_dir.hpp"

namespace {

using Problems = std::vector<std::string>;

// Each test gets a seeded store in a temporary directory and one read of it. No overlay takes
// part: the tests pass in their own answers to what is unchanged.
class SeededReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(work_.c_str(), 0755), 0);
    fuzz::seed_local_store(work_);
    seeded_ = pellctl::read_store(work_);
    // The seed must pass the check with no problems, so that a problem found later stems from what
    // a test changed.
    ASSERT_TRUE(pellctl::check_store(seeded_, {n1_}).problems.empty());
  }

  Problems problems(const pellctl::Store& store) {
    return pellctl::check_store(store, {n1_}).problems;
  }

  // Declared before work_, which is built from it: members are initialised in the order of
  // declaration.
  TempDir dir_;
  const std::string work_ = dir_ / "work";
  const std::string n1_ = fuzz::node_text(1);
  const std::string v1_ = "VDisk/" + fuzz::uuid("V1");
  const std::string s1_ = "VDisk/" + fuzz::uuid("S1");
  pellctl::Store seeded_;
};

// Three changes tell the two sources apart: a removed record that is reported as changed must show
// up, a rewritten name that is reported as unchanged must not, and a new directory must be read
// although it is reported as unchanged.
TEST_F(SeededReadTest, ObjectsSaidUnchangedComeFromTheSeededRead) {
  const std::string record = s1_ + "/memberinfo/" + n1_;
  ASSERT_EQ(rm_fr((work_ + "/" + record).c_str()), 0);
  write_file(work_ + "/" + v1_ + "/name", std::string(29, 'n') + "\n");  // said unchanged below
  const std::string made = fuzz::uuid("V9");
  ASSERT_EQ(mkdir((work_ + "/VDisk/" + made).c_str(), 0755), 0);  // new: no seeded read of it

  std::vector<std::string> asked;
  // As an overlay shows a removal: at the entry and every directory above it.
  const fuzz::Unchanged unchanged = [&](const std::string& path) {
    asked.push_back(path);
    // False for the record, its memberinfo directory, S1 and VDisk itself. The added slash makes
    // whole path components match, so a path that is merely the start of a longer name does not
    // count.
    return !(record == path || record.starts_with(path + "/"));
  };
  const pellctl::Store store = fuzz::read_over_seeded(work_, seeded_, unchanged);
  const Problems found = problems(store);
  EXPECT_NE(std::find(found.begin(), found.end(), s1_ + ": no member record"), found.end());
  for (const std::string& problem : found)
    EXPECT_FALSE(problem.starts_with(v1_)) << "the seeded V1 stands for the one on disk";
  EXPECT_NE(pellctl::find_vdisk(store, made), nullptr) << "an object the seed lacks is read";
  EXPECT_NE(std::find(asked.begin(), asked.end(), v1_), asked.end());
  EXPECT_EQ(std::find(asked.begin(), asked.end(), v1_ + "/name"), asked.end())
      << "objects are taken whole";

  // Nothing said unchanged: the read is the reader's own.
  EXPECT_EQ(
      problems(fuzz::read_over_seeded(work_, seeded_, [](const std::string&) { return false; })),
      problems(pellctl::read_store(work_)));
}

// The two extremes, everything copied and everything read from disk, must both give the order of
// read_store, compared index by index.
TEST_F(SeededReadTest, KeepsTheReadersOrderOfEveryKind) {
  const pellctl::Store all_seeded =
      fuzz::read_over_seeded(work_, seeded_, [](const std::string&) { return true; });
  const pellctl::Store none_seeded =
      fuzz::read_over_seeded(work_, seeded_, [](const std::string&) { return false; });
  for (const pellctl::Store* store : {&all_seeded, &none_seeded}) {
    // The sizes are asserted, not just expected, because the loop below indexes this vector up to
    // the seeded size.
    ASSERT_EQ(store->nodes.size(), seeded_.nodes.size());
    for (size_t i = 0; i < seeded_.nodes.size(); i++)
      EXPECT_EQ(store->nodes[i].id, seeded_.nodes[i].id) << i;
    ASSERT_EQ(store->datastores.size(), seeded_.datastores.size());
    for (size_t i = 0; i < seeded_.datastores.size(); i++)
      EXPECT_EQ(store->datastores[i].uuid, seeded_.datastores[i].uuid) << i;
    ASSERT_EQ(store->vdisks.size(), seeded_.vdisks.size());
    for (size_t i = 0; i < seeded_.vdisks.size(); i++)
      EXPECT_EQ(store->vdisks[i].uuid, seeded_.vdisks[i].uuid) << i;
    EXPECT_TRUE(problems(*store).empty());
  }
}

}  // namespace
