#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "no_descriptor_left.hpp"
#include "store_tree.hpp"  // tree_listing
#include "temp_dir.hpp"

// A fresh store work directory for one test, with node ids and uuids unique
// to the test process (so parallel tests never share a lock file) and the
// default lock timeouts. The lock files of every id and uuid handed out are
// removed when the test ends, and the settings are put back. A test that
// leaves a descriptor open fails.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest();
  ~StoreTest() override;

 private:
  NoDescriptorLeft no_descriptor_left_;  // first: checked after everything else went

 protected:

  const std::string& work() const { return work_; }
  // Node id `k` of this test, and its decimal text.
  uint32_t node_id(int k);
  std::string node_text(int k) { return std::to_string(node_id(k)); }
  // Datastore and vdisk uuid `k` of this test (at most 14 characters).
  std::string ds_uuid(int k);
  std::string vdisk_uuid(int k);
  // Removes `path` (a lock file) when the test ends.
  void remove_at_end(const std::string& path) { lock_files_.push_back(path); }

  std::string node_dir(uint32_t id) const { return work_ + "/Node/" + std::to_string(id); }
  std::string ds_dir(const std::string& uuid) const { return work_ + "/Datastore/" + uuid; }

  TempDir tmp_;

 private:
  std::string work_;
  std::string saved_work_;
  int saved_timeouts_[3];
  std::vector<std::string> lock_files_;
};
