// The daemon harnesses' scratch store: put back to its seed before every
// input, the daemon's own removal works in it, and what it says changed is
// what an input changed. Needs root (the store is an overlay); skipped
// otherwise.

#include "scratch_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "config.hpp"
#include "misc.hpp"
#include "store_tree.hpp"
#include "temp_dir.hpp"

namespace {

std::string at(const std::string& relative) { return cfg_work_directory + "/" + relative; }

void make_dir(const std::string& relative) { ASSERT_EQ(mkdir(at(relative).c_str(), 0755), 0); }

// Two vdisk directories, one with a member record and one with a link.
void seed() {
  for (const char* dir : {"VDisk", "VDisk/A", "VDisk/A/memberinfo", "VDisk/A/memberinfo/7",
                          "VDisk/B"})
    make_dir(dir);
  write_file(at("VDisk/A/size"), "1\n");
  write_file(at("VDisk/A/name"), "a\n");
  write_file(at("VDisk/A/memberinfo/7/frontend"), "10.0.0.1\n");
  write_file(at("VDisk/B/size"), "2\n");
  ASSERT_EQ(symlink("../A", at("VDisk/B/parent").c_str()), 0);
}

// Every entry under the work directory: a file's content, "-> <target>" for
// a link, "<dir>" for a directory.
std::map<std::string, std::string> tree() { return tree_map(cfg_work_directory); }

// One store for the whole process, as in a harness: each case starts with
// the store put back.
class ScratchStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    store_ = new fuzz::ScratchStore(seed);
    store_->prepare();
    seeded_ = tree();
  }

  void SetUp() override {
    if (store_ == nullptr) GTEST_SKIP() << "needs root: the store is an overlay";
    if (!store_->layered()) GTEST_SKIP() << "no overlayfs: the store is seeded for every input";
    store_->prepare();
  }

  static fuzz::ScratchStore* store_;
  static std::map<std::string, std::string> seeded_;
};

fuzz::ScratchStore* ScratchStoreTest::store_ = nullptr;
std::map<std::string, std::string> ScratchStoreTest::seeded_;

TEST_F(ScratchStoreTest, EveryChangeIsUndoneByTheNextPrepare) {
  ASSERT_EQ(seeded_.size(), 10u);
  // Enough rounds to pass several changes of the box the overlays live in.
  for (int round = 0; round < 40; round++) {
    SCOPED_TRACE(round);
    ASSERT_EQ(tree(), seeded_);
    switch (round % 5) {
      case 0:
        write_file(at("VDisk/A/size"), "99\n");
        break;
      case 1:
        ASSERT_EQ(unlink(at("VDisk/A/name").c_str()), 0);
        break;
      case 2:
        make_dir("VDisk/C");
        write_file(at("VDisk/C/size"), "3\n");
        break;
      case 3:
        ASSERT_EQ(rm_fr(at("VDisk/A").c_str()), 0);
        break;
      case 4:
        ASSERT_EQ(unlink(at("VDisk/B/parent").c_str()), 0);
        ASSERT_EQ(symlink("../C", at("VDisk/B/parent").c_str()), 0);
        break;
    }
    ASSERT_NE(tree(), seeded_);
    store_->prepare();
  }
  EXPECT_EQ(tree(), seeded_);
}

// The daemon removes a directory with a walk that stays on one file system:
// every seeded file must report the overlay's device, or the walk passes
// over it and the directory stays.
TEST_F(ScratchStoreTest, TheDaemonsRemovalReachesSeededFiles) {
  struct stat dir, file;
  ASSERT_EQ(lstat(at("VDisk/A").c_str(), &dir), 0);
  ASSERT_EQ(lstat(at("VDisk/A/memberinfo/7/frontend").c_str(), &file), 0);
  EXPECT_EQ(file.st_dev, dir.st_dev);
  EXPECT_EQ(rm_fr(at("VDisk/A").c_str()), 0);
  EXPECT_NE(access(at("VDisk/A").c_str(), F_OK), 0);
}

TEST_F(ScratchStoreTest, ChangesNameWhatTheInputChanged) {
  {
    const fuzz::ScratchStore::Changes none(*store_);
    for (const auto& [path, content] : seeded_) EXPECT_TRUE(none.unchanged(path)) << path;
  }
  write_file(at("VDisk/A/size"), "1\n");  // the same bytes again
  ASSERT_EQ(unlink(at("VDisk/A/name").c_str()), 0);
  // Removed and made again, empty: what it held is gone, though the new
  // directory has no entry saying so.
  ASSERT_EQ(rm_fr(at("VDisk/A/memberinfo/7").c_str()), 0);
  make_dir("VDisk/A/memberinfo/7");

  const fuzz::ScratchStore::Changes changes(*store_);
  const struct {
    const char* path;
    bool unchanged;
  } cases[] = {
      {"VDisk", false},
      {"VDisk/A", false},
      {"VDisk/A/size", false},
      {"VDisk/A/name", false},
      {"VDisk/A/memberinfo", false},
      {"VDisk/A/memberinfo/7", false},
      {"VDisk/A/memberinfo/7/frontend", false},
      {"VDisk/B", true},
      {"VDisk/B/size", true},
      {"VDisk/B/parent", true},
  };
  for (const auto& c : cases) EXPECT_EQ(changes.unchanged(c.path), c.unchanged) << c.path;
}

}  // namespace
