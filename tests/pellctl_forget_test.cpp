// pellctl forget: what it refuses (a local node always, a node heard lately
// or being written without --force, every node when one is refused), what it
// removes and what it leaves, and that it waits for the store's locks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "pellctl_fixture.hpp"

namespace {

class Forget : public PellctlStore {
 protected:
  // Node C: silent for an hour, the only member of vdisk W in datastore E;
  // and a member record of node G, which the store holds no entry of.
  void SetUp() override {
    PellctlStore::SetUp();
    ASSERT_NO_THROW({
      storeseed(work(), "node " + C + " --datastore " + E + " --ipaddr 10.0.0.3 --lastping " +
                            std::to_string(now - 3600));
      storeseed(work(), "datastore " + E + " --member " + C + " --name lone");
      storeseed(work(), "vdisk " + W + " --node " + C + " --member " + C + " --name w");
      storeseed(work(), "node " + G);
      storeseed(work(), "vdisk " + V + " --node " + G + " --membership_gen_count 3");
    });
    link("../../Datastore/" + E, "VDisk/" + W + "/datastore");
    link("../../../VDisk/" + W, "Datastore/" + E + "/vdisks/" + W);
    std::filesystem::remove_all(path("Node/" + G));
  }

  // The entries of the store that `r` took away, by path.
  std::vector<std::string> removed(const std::map<std::string, std::string>& before) {
    const std::map<std::string, std::string> after = tree_map(work());
    std::vector<std::string> gone;
    for (const auto& [p, what] : before) {
      auto it = after.find(p);
      if (it == after.end())
        gone.push_back(p);
      else
        EXPECT_EQ(it->second, what) << p << " changed";
    }
    EXPECT_LE(after.size(), before.size()) << "forget added entries";
    return gone;
  }

  const std::string C = node_text(3), G = node_text(4), E = ds_uuid(2), W = vdisk_uuid(3);
};

TEST_F(Forget, Refusals) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{A},
       "pellctl: node " + A + " is not forgotten: a local node of this host (" +
           (tmp_ / "local_nodes") + ")\n"},
      {{"--force", A},
       "pellctl: node " + A + " is not forgotten: a local node of this host (" +
           (tmp_ / "local_nodes") + ")\n"},
      // B pinged just now; C alone could go, but not while another is refused.
      {{C, B},
       "pellctl: node " + B +
           " is not forgotten: its last ping came N s ago, within 3 x "
           "heartbeat_interval (90 s)\n"},
  };
  const std::map<std::string, std::string> before = tree_map(work());
  for (const Case& c : cases) {
    std::vector<std::string> args = {"forget"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = pellctl(args);
    EXPECT_EQ(r.status, 1) << r.err;
    // The age in seconds depends on the clock: shown here as N.
    std::string err = r.err;
    if (size_t at = err.find("came "); at != std::string::npos)
      err.replace(at + 5, err.find(' ', at + 5) - at - 5, "N");
    EXPECT_EQ(err, c.err + "pellctl: no node forgotten\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(tree_map(work()), before);
  }
  // C's lock held by a live process: it is being written.
  const std::string lock = "/tmp/NODE-" + C;
  write_file(lock, std::to_string(getpid()) + "\n");
  RunResult r = pellctl({"forget", C});
  unlink(lock.c_str());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pellctl: node " + C +
                       " is not forgotten: its lock is held: it is being written\n"
                       "pellctl: no node forgotten\n");
  EXPECT_EQ(tree_map(work()), before);

  r = pellctl({"forget", "4000000000"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pellctl: node 4000000000: the store holds nothing of it\n");
  // A uid whose lock files the daemon would remove takes no locks to remove under.
  const std::string config_text = read_file(config());
  write_file(config(), config_text + "lock_trusted_uids = 4242\n");
  r = pellctl({"forget", C});
  write_file(config(), config_text);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "pellctl: forget needs a uid of lock_trusted_uids (4242): the store's locks of uid " +
                std::to_string(geteuid()) + " would not hold\n");
  EXPECT_EQ(tree_map(work()), before);
  // Without the local nodes file no node can be told local: none goes.
  ASSERT_EQ(unlink((tmp_ / "local_nodes").c_str()), 0);
  r = pellctl({"forget", C});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no node forgotten"), std::string::npos) << r.err;
  EXPECT_EQ(tree_map(work()), before);
}

// A node heard lately goes with --force; the vdisk and the datastore that
// still have a member stay. --dry-run says the same and changes nothing.
TEST_F(Forget, ForcedRemovalOfAMemberAmongOthers) {
  const std::map<std::string, std::string> before = tree_map(work());
  const std::string lines =
      "member record VDisk/" + V + "/memberinfo/" + B + " and link Node/" + B + "/vdisks/" + V +
      "\nnode " + B + ": @datastore membership Datastore/" + D + "/members/" + B +
      " and link Node/" + B + "/datastoremember\nnode " + B + ": @Node/" + B + "\n";
  auto expected = [&](const std::string& verb) {
    std::string out = "node " + B + ": " + verb + lines;
    for (size_t at; (at = out.find('@')) != std::string::npos;) out.replace(at, 1, verb);
    return out;
  };
  RunResult r = pellctl({"forget", "--dry-run", "--force", B});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected("would remove "));
  EXPECT_EQ(tree_map(work()), before);

  r = pellctl({"forget", "--force", B});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, expected("removed "));
  for (const std::string& p : removed(before)) {
    const bool of_b = p.starts_with("Node/" + B) ||
                      p.starts_with("VDisk/" + V + "/memberinfo/" + B) ||
                      p == "Datastore/" + D + "/members/" + B;
    EXPECT_TRUE(of_b) << p;
  }
  EXPECT_FALSE(path_exists(path("Node/" + B)));
  EXPECT_FALSE(path_exists(path("VDisk/" + V + "/memberinfo/" + B)));
  EXPECT_TRUE(path_exists(path("VDisk/" + V + "/memberinfo/" + A)));
  EXPECT_TRUE(path_exists(path("Datastore/" + D + "/members/" + A)));
}

// A silent node needs no --force; the vdisk and datastore of which it was the
// last member go with it, as the daemon removes them. A member record of a
// node the store holds no entry of is cleaned up the same way.
TEST_F(Forget, SilentNodeTakesWhatOnlyItHeld) {
  const std::map<std::string, std::string> before = tree_map(work());
  RunResult r = pellctl({"forget", C, G});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "node " + C + ": removed member record VDisk/" + W + "/memberinfo/" + C +
                       " and link Node/" + C + "/vdisks/" + W + "\nnode " + C +
                       ": removed vdisk VDisk/" + W + " (no member left)\nnode " + C +
                       ": removed datastore membership Datastore/" + E + "/members/" + C +
                       " and link Node/" + C + "/datastoremember\nnode " + C +
                       ": removed datastore Datastore/" + E + " (no member left)\nnode " + C +
                       ": removed Node/" + C + "\nnode " + G + ": removed member record VDisk/" +
                       V + "/memberinfo/" + G + "\n");
  for (const std::string& p : removed(before)) {
    const bool ours = p.starts_with("Node/" + C) || p.starts_with("VDisk/" + W) ||
                      p.starts_with("Datastore/" + E) ||
                      p.starts_with("VDisk/" + V + "/memberinfo/" + G);
    EXPECT_TRUE(ours) << p;
  }
  for (const std::string& gone :
       {"Node/" + C, "VDisk/" + W, "Datastore/" + E, "VDisk/" + V + "/memberinfo/" + G})
    EXPECT_FALSE(path_exists(path(gone))) << gone;
  RunResult check = pellctl({"check"});
  EXPECT_EQ(check.out, "0 problems\n") << check.out;
}

// forget takes the daemon's locks: with the vdisk's lock held by a live
// process it gives up after the lock time-out and leaves the node whole.
TEST_F(Forget, WaitsForTheVDiskLock) {
  write_file(config(), read_file(config()) + "vdisk_lock_timeout_ms = 50\n");
  const std::string lock = "/tmp/VDISK-" + W;
  write_file(lock, std::to_string(getpid()) + "\n");
  const std::map<std::string, std::string> before = tree_map(work());
  RunResult r = pellctl({"forget", C});
  unlink(lock.c_str());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(
      r.err.find("pellctl: node " + C + ": not all of it could be removed; run forget again\n"),
      std::string::npos)
      << r.err;
  EXPECT_TRUE(path_exists(path("Node/" + C)));
  EXPECT_TRUE(path_exists(path("VDisk/" + W + "/memberinfo/" + C)));
  EXPECT_EQ(tree_map(work()), before);
  r = pellctl({"forget", C});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(path_exists(path("Node/" + C)));
}

}  // namespace
