// The per-node digest of announced state: every entry it covers moves it,
// the receiver's own entries and the shared objects do not, and a node that
// could not be read whole has none.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "node_digest.hpp"
#include "pellctl_fixture.hpp"
#include "store_reader.hpp"

namespace {

namespace fs = std::filesystem;

class NodeDigest : public PellctlStore {
 protected:
  std::optional<uint64_t> digest(const std::string& node, int lock_timeout_ms = 1000) {
    pellctl::ReadOptions options;
    options.lock_timeout_ms = lock_timeout_ms;
    const std::map<std::string, uint64_t> digests =
        pellctl::node_digests(pellctl::read_store(work(), options));
    auto it = digests.find(node);
    if (it == digests.end()) return std::nullopt;
    return it->second;
  }
};

struct Change {
  const char* what;
  std::function<void()> apply;  // to the fixture's store
  bool moves;
};

TEST_F(NodeDigest, CoveredEntriesMoveItOthersDoNot) {
  const std::string vb = "VDisk/" + V + "/memberinfo/" + B + "/";
  const std::string nb = "Node/" + B + "/";
  auto write = [this](const std::string& rel, const std::string& content) {
    return [file = path(rel), content] { write_file(file, content); };
  };
  auto remove = [this](const std::string& rel) {
    return [entry = path(rel)] { fs::remove_all(entry); };
  };
  const std::vector<Change> changes = {
      {"an announced text", write(nb + "vendor", "OTHER\n"), true},
      {"an announced number", write(nb + "performance", "7\n"), true},
      {"a fixed aux figure", write(nb + "memtotal", "12345\n"), true},
      {"the size of a node without backup channel", write(nb + "size", "9\n"), true},
      {"the datastore named", write(nb + "datastoremember", "elsewhere\n"), true},
      {"the datastore's member link", remove("Datastore/" + D + "/members/" + B), true},
      {"a vdisk link", remove(nb + "vdisks/" + V), true},
      {"a member record", remove(vb.substr(0, vb.size() - 1)), true},
      {"a member's status", write(vb + "status", "4\n"), true},
      {"a member's frontends", write(vb + "frontend", "10.0.0.9\n"), true},
      {"an unreadable announced file", remove(nb + "hbtl"), true},
      {"lastping", write(nb + "lastping", "1\n"), false},
      {"a figure that moves with use", write(nb + "freespace", "77\n"), false},
      {"an aux figure that moves with use", write(nb + "memavail", "12345\n"), false},
      {"a member's seqno", write(vb + "seqno", "99\n"), false},
      {"ipaddr", write(nb + "ipaddr", "10.9.9.9\n"), false},
      {"the backup channel of a node without one", write(nb + "backupchannel", "10.1.1.1\n"),
       false},
      {"a member's snap_limit", write(vb + "snap_limit", "3\n"), false},
      {"a member's nodestatus link", remove(vb + "nodestatus"), false},
      {"a vdisk-wide attribute", write("VDisk/" + V + "/name", "renamed\n"), false},
      {"a datastore attribute", write("Datastore/" + D + "/name", "renamed\n"), false},
      {"another node's member record", remove("VDisk/" + V + "/memberinfo/" + A), false},
  };
  const std::optional<uint64_t> before = digest(B);
  ASSERT_TRUE(before);
  EXPECT_LE(*before, pellctl::kNodeDigestMask);
  for (const Change& c : changes) {
    c.apply();
    const std::optional<uint64_t> after = digest(B);
    ASSERT_TRUE(after) << c.what;
    EXPECT_EQ(*after != *before, c.moves) << c.what;
    // Back to the fixture for the next case.
    fs::remove_all(work());
    fs::create_directories(work());
    ASSERT_NO_THROW(seed());
    ASSERT_EQ(digest(B), before) << "after " << c.what;
  }
}

// With node status 1 the size field carries the backup channel: the channel
// counts and the stored size does not.
TEST_F(NodeDigest, BackupChannelCountsOnlyWithNodeStatusOne) {
  const std::string nb = "Node/" + B + "/";
  write_file(path(nb + "nodestatus"), "1\n");
  write_file(path(nb + "backupchannel"), "10.0.0.1\n");
  const std::optional<uint64_t> before = digest(B);
  write_file(path(nb + "size"), "5\n");
  EXPECT_EQ(digest(B), before);
  write_file(path(nb + "backupchannel"), "10.0.0.2\n");
  EXPECT_NE(digest(B), before);
}

// A node, or a vdisk it links to, held by another process gives no digest:
// half a read would look like a disagreement.
TEST_F(NodeDigest, NoneForWhatCannotBeReadWhole) {
  const std::string held = std::to_string(getppid()) + "\n";
  for (const std::string& lock : {"/tmp/NODE-" + B, "/tmp/VDISK-" + V}) {
    write_file(lock, held);
    EXPECT_EQ(digest(B, 20), std::nullopt) << lock;
    unlink(lock.c_str());
  }
  EXPECT_TRUE(digest(B));
}

}  // namespace
