#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "object.hpp"
#include "store_fixture.hpp"
#include "store_tree.hpp"

// What a test builds a vdisk entry from; by default an ordinary vdisk with
// count 5, no members and no frontends.
struct VDiskDraft {
  explicit VDiskDraft(std::string vdisk_uuid) : uuid(std::move(vdisk_uuid)) {}
  VDiskDraft& with_count(uint16_t c) {
    count = c;
    return *this;
  }
  VDiskDraft& with_members(std::vector<uint32_t> m) {
    members = std::move(m);
    return *this;
  }
  VDiskDraft& with_frontends(std::vector<std::string> f) {
    frontends = std::move(f);
    return *this;
  }
  VDiskDraft& with_transaction(uint32_t t) {
    transaction_id = t;
    return *this;
  }
  VDiskDraft& with_sectors(uint64_t s) {
    sectors = s;
    return *this;
  }
  VDiskDraft& with_seqno(uint64_t s) {
    seqno = s;
    return *this;
  }
  VDiskDraft& snapshot_of(std::string p) {
    parent = std::move(p);
    return *this;
  }

  std::string uuid;
  uint16_t count = 5;  // membership generation count
  std::vector<uint32_t> members;
  std::vector<std::string> frontends;  // dotted quads
  uint32_t transaction_id = 0;
  uint64_t sectors = 2048;
  uint64_t seqno = 11;
  uint64_t numkeys = 3;
  std::string parent;  // set: a snapshot of this vdisk
};

// A store test for the vdisk operations: entry builders, the node and
// datastore directories the vdisk operations link into, and the lock files
// of this test that are still held.
class VDiskStoreTest : public StoreTest {
 protected:
  VDiskStoreTest();
  ~VDiskStoreTest() override;

  // A received header from node `uid` of version major.minor.
  static Hdr hdr(uint32_t uid, uint8_t major = 1, uint8_t minor = 8, uint8_t type = PING);
  // The record the receive path builds from one entry of a message.
  static VDisk entry(const VDiskDraft& draft);

  // Node/<id> with its vdisks directory and, unless `dsuuid` is "-", a
  // datastoremember file holding `dsuuid` (which may be empty).
  void seed_node(uint32_t id, const std::string& dsuuid = "-");
  // Datastore/<uuid> with its vdisks directory.
  void seed_datastore(const std::string& dsuuid);

  std::string vdisk_dir(const std::string& uuid) const { return work() + "/VDisk/" + uuid; }
  std::string node_link(uint32_t id, const std::string& uuid) const {
    return node_dir(id) + "/vdisks/" + uuid;
  }

  // The lock files of this test process that exist now ("/tmp/NODE-..." ...).
  std::vector<std::string> held_locks() const;
};

// The stand-in fence-check program installed under a name of its own in
// `dir` and set as cfg_fence_check until the object goes.
class FenceStandin {
 public:
  // `sleeper`: the program first starts a child in its process group that
  // sleeps as long as it does.
  explicit FenceStandin(const std::string& dir, int exit_status = 0, int sleep_ms = 0,
                        bool sleeper = false);
  ~FenceStandin();
  FenceStandin(const FenceStandin&) = delete;
  FenceStandin& operator=(const FenceStandin&) = delete;

  const std::string& path() const { return path_; }
  // One line per call: "<args> env=<environment> fds=<inherited descriptors>
  // sigblk=<hex> sigign=<hex> pgrp=own|inherited [sleeper=<pid>]".
  std::vector<std::string> calls() const;
  // Forgets the calls recorded so far.
  void clear();

 private:
  std::string path_;
  std::string log_;
  std::string saved_;
};

// The descriptors above 2 that this process would pass on through exec (those
// without close-on-exec), as the stand-in lists them: "3,7".
std::string inheritable_fds();

// Captures log lines in a file, so that lines a forked child logs before it
// exits are seen too. Installs itself as the log sink until it goes.
class SharedLogCapture {
 public:
  explicit SharedLogCapture(const std::string& path);
  ~SharedLogCapture();
  SharedLogCapture(const SharedLogCapture&) = delete;
  SharedLogCapture& operator=(const SharedLogCapture&) = delete;

  std::vector<std::string> lines() const;

 private:
  std::string path_;
  int fd_;
};

// The changes from `before` to `after` (tree_map listings): "+path" added,
// "-path" removed, "~path" changed, in path order.
std::vector<std::string> tree_changes(const std::map<std::string, std::string>& before,
                                      const std::map<std::string, std::string>& after);
