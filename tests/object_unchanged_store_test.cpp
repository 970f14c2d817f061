#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "object.hpp"
#include "temp_dir.hpp"
#include "vdisk_fixture.hpp"
#include "wire_message.hpp"

// Records the path of every descriptor synced: the test build's own fsync
// stands in for the C library's.
namespace {
std::vector<std::string> synced;
}

extern "C" int fsync(int fd) {
  using Fn = int (*)(int);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fsync"));
  char link[64], target[4096];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof(target) - 1);
  if (n > 0) synced.emplace_back(target, static_cast<size_t>(n));
  return real(fd);
}

namespace {

using Paths = std::vector<std::string>;

// The status change time of every entry below `root`: a write, a truncation,
// a new or removed entry in a directory all move it.
std::map<std::string, struct timespec> change_times(const std::string& root) {
  std::map<std::string, struct timespec> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st;
    if (lstat(e.path().c_str(), &st) == 0)
      out[e.path().string().substr(root.size() + 1)] = st.st_ctim;
  }
  return out;
}

class UnchangedStoreTest : public VDiskStoreTest {
 protected:
  UnchangedStoreTest() : a_(node_id(1)), b_(node_id(2)), ds_(ds_uuid(1)) {
    for (int k = 1; k <= 2; k++)
      drafts_.push_back(
          VDiskDraft(vdisk_uuid(k)).with_members({a_, b_}).with_frontends({"10.0.0.1"}));
  }
  ~UnchangedStoreTest() override { synced.clear(); }

  // What node A's messages of one ping interval do to the store: its node
  // entry, its datastore, its resource figures and its vdisk groups.
  void round() {
    Hdr ping = make_hdr(a_);
    ping.type = PING;
    ASSERT_EQ(NodeCreate(&ping, "10.0.0.7"), 0) << log_.dump();
    Hdr ds_ping = make_hdr(a_);
    ds_ping.type = DS_PING;
    DatastoreEntry dse = make_dse(ds_);
    ASSERT_EQ(DatastoreCreate(&ds_ping, &dse), 0) << log_.dump();
    ASSERT_EQ(NodeUpdate_RefDatastore(&ds_ping, &dse), 0) << log_.dump();
    Hdr aux_ping = make_hdr(a_);
    aux_ping.type = AUX_PING;
    AuxPingData aux = {28, 1, 2, 3, 4, 5, 6};
    ASSERT_EQ(NodeUpdate_AuxPing(&aux_ping, &aux), 0) << log_.dump();
    for (const VDiskDraft& draft : drafts_) {
      VDisk vdisk = entry(draft);
      ASSERT_EQ(VDiskCreate(&ping, &vdisk), 0) << log_.dump();
    }
  }

  // A round after the first: the entries whose change time moved and the
  // directories synced, relative to the work directory.
  void steady_round(Paths* changed, Paths* dirs_synced) {
    auto before = change_times(work());
    synced.clear();
    round();
    auto after = change_times(work());
    for (const auto& [path, t] : after) {
      auto old = before.find(path);
      if (old == before.end() || old->second.tv_sec != t.tv_sec ||
          old->second.tv_nsec != t.tv_nsec)
        changed->push_back(path);
    }
    for (const std::string& path : synced)
      if (path.compare(0, work().size(), work()) == 0)
        dirs_synced->push_back(path.substr(work().size() + 1));
  }

  std::string node(uint32_t id) const { return "Node/" + std::to_string(id); }
  std::string member(int k, uint32_t id) const {
    return "VDisk/" + drafts_[k].uuid + "/memberinfo/" + std::to_string(id);
  }

  uint32_t a_, b_;
  std::string ds_;
  std::vector<VDiskDraft> drafts_;
  LogCapture log_;
};

// The store as a round left it, but for the sender's lastping, which holds
// the second of the round.
std::map<std::string, std::string> without_lastping(std::map<std::string, std::string> tree,
                                                    const std::string& node) {
  tree.erase(node + "/lastping");
  return tree;
}

TEST_F(UnchangedStoreTest, ARepeatedRoundRewritesOnlyTheSendersLastping) {
  seed_node(b_, ds_);
  round();
  const auto first = without_lastping(tree_map(work()), node(a_));
  Paths changed, dirs_synced;
  steady_round(&changed, &dirs_synced);
  EXPECT_EQ(changed, Paths{node(a_) + "/lastping"});
  EXPECT_EQ(dirs_synced, Paths{node(a_)});
  EXPECT_EQ(without_lastping(tree_map(work()), node(a_)), first);
}

// Another process changed the store between two identical rounds: what it
// changed is written again, exactly as the round writes it, and that
// object's directory is synced besides the sender's node.
TEST_F(UnchangedStoreTest, WhatAnotherProcessChangedIsRewrittenAndSynced) {
  seed_node(b_, ds_);
  round();
  const auto first = without_lastping(tree_map(work()), node(a_));
  struct Case {
    const char* name;
    std::string file;     // relative to the work directory
    std::string content;  // what the other process left
    std::string synced;   // the directory synced besides the node's
  };
  const std::string v0 = "VDisk/" + drafts_[0].uuid;
  const Case cases[] = {
      {"list emptied", v0 + "/membership", "", v0},
      {"list with a line more", v0 + "/membership", "1\n2\n3\n4\n5\n6\n7\n8\n9\n", v0},
      {"value cut short", member(1, a_) + "/seqno", "1", "VDisk/" + drafts_[1].uuid},
      {"value longer", member(0, a_) + "/status", "22222\n", v0},
      {"same length, other bytes", node(a_) + "/memavail", "7\n", node(a_)},
      {"datastore value", "Datastore/" + ds_ + "/stripes", "99\n", "Datastore/" + ds_},
      {"frontend list", member(0, a_) + "/frontend", "10.0.0.2\n", v0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(work() + "/" + c.file, c.content);
    Paths changed, dirs_synced;
    steady_round(&changed, &dirs_synced);
    Paths expected{c.file, node(a_) + "/lastping"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(changed, expected);
    EXPECT_EQ(dirs_synced, (Paths{node(a_), c.synced}));
    EXPECT_EQ(without_lastping(tree_map(work()), node(a_)), first);
  }
}

// A changed entry writes what changed and syncs its vdisk's directory once.
TEST_F(UnchangedStoreTest, ARaisedSeqnoIsTheOneFileWritten) {
  seed_node(b_, ds_);
  round();
  drafts_[1].with_seqno(12);
  Paths changed, dirs_synced;
  steady_round(&changed, &dirs_synced);
  EXPECT_EQ(changed, (Paths{node(a_) + "/lastping", member(1, a_) + "/seqno"}));
  EXPECT_EQ(dirs_synced, (Paths{node(a_), "VDisk/" + drafts_[1].uuid}));
  EXPECT_EQ(read_file(work() + "/" + member(1, a_) + "/seqno"), "12\n");
}

}  // namespace
