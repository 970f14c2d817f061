/*
 * Points the global store settings at a fresh directory for one test. The constructor saves the
 * work directory and the lock timeouts before it changes them; the id helpers record a lock path
 * for each name, and the destructor unlinks those paths and restores the settings.
 */
#include "store_fixture.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "config.hpp"

namespace {

// saved_timeouts_ uses the same order, so entry i restores kTimeouts[i].
int* const kTimeouts[3] = {&cfg_node_lock_timeout_ms, &cfg_datastore_lock_timeout_ms,
                           &cfg_vdisk_lock_timeout_ms};

}  // namespace

// tmp_ is declared before work_, so its directory exists when work_ is built from it.
StoreTest::StoreTest() : work_(tmp_ / "DB"), saved_work_(cfg_work_directory) {
  mkdir(work_.c_str(), 0777);
  cfg_work_directory = work_;
  for (int i = 0; i < 3; i++) {
    saved_timeouts_[i] = *kTimeouts[i];
    *kTimeouts[i] = 750;
  }
}

StoreTest::~StoreTest() {
  for (const std::string& f : lock_files_) unlink(f.c_str());
  cfg_work_directory = saved_work_;
  for (int i = 0; i < 3; i++) *kTimeouts[i] = saved_timeouts_[i];
}

uint32_t StoreTest::node_id(int k) {
  uint32_t id = static_cast<uint32_t>(getpid()) * 100u + static_cast<uint32_t>(k);
  lock_files_.push_back("/tmp/NODE-" + std::to_string(id));
  return id;
}

std::string StoreTest::ds_uuid(int k) {
  std::string uuid = "ds" + std::to_string(getpid()) + "x" + std::to_string(k);
  lock_files_.push_back("/tmp/DS-" + uuid);
  return uuid;
}

std::string StoreTest::vdisk_uuid(int k) {
  std::string uuid = "vd" + std::to_string(getpid()) + "x" + std::to_string(k);
  lock_files_.push_back("/tmp/VDISK-" + uuid);
  return uuid;
}
