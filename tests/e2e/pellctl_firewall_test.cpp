// The control port kept root's by the firewall rule we ship, loaded by the
// real nft as it stands in a host's network namespace: a local user cannot
// deliver a control line (the measured attack was one printf into
// /dev/tcp), root's clients are served as before, and pellctl run by a user
// says why it was refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon.hpp"
#include "netns.hpp"
#include "netns_lan.hpp"
#include "other_user.hpp"
#include "process.hpp"
#include "seed_store.hpp"

namespace {

const std::string kNft = "/usr/sbin/nft";
const std::string kRuleFile = std::string(SOURCE_DIR) + "/packaging/nftables/pelld-control.nft";
// The address and port the rule file names: pelld's defaults.
constexpr int kCtrlPort = 31337;

class PellctlFirewall : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& why : {netns_unavailable(), other_user_unavailable()})
      if (!why.empty()) GTEST_SKIP() << why;
    if (access(kNft.c_str(), X_OK) != 0) GTEST_SKIP() << "needs nft (Debian's nftables)";
    lan_ = std::make_unique<NetnsLan>("ctlfw", 1);
    ASSERT_EQ(lan_->error(), "");
    Daemon::Options o;
    o.interface = lan_->ifname(0);
    o.local_nodes = {node_};
    o.extra_config = "fence_check = /bin/true\nping_interval = 3600\nheartbeat_interval = 3600\n"
                     "stats_interval = 3600\nctrl_port = " +
                     std::to_string(kCtrlPort) + "\n";
    daemon_ = std::make_unique<Daemon>(o);
    storeseed(daemon_->work(), "node " + node_ + " --vendor VELMORA");
    // pellctl run by the user must read the configuration and the lists.
    ASSERT_EQ(chmod(daemon_->dir().c_str(), 0755), 0);
    started_ = daemon_->start(lan_->exec_prefix(0));
    ASSERT_TRUE(started_) << daemon_->log();
    RunResult loaded = in_host({kNft, "-f", kRuleFile});
    ASSERT_EQ(loaded.status, 0) << loaded.err;
  }
  void TearDown() override {
    if (started_) {
      EXPECT_EQ(daemon_->stop(), 0) << daemon_->log();
    }
    unlink(("/tmp/NODE-" + node_).c_str());
  }

  RunResult in_host(const std::vector<std::string>& argv) {
    std::vector<std::string> all = lan_->exec_prefix(0);
    all.insert(all.end(), argv.begin(), argv.end());
    return run_program(all);
  }

  // The shell's one-line client: connect, write, close at once.
  static std::vector<std::string> printf_client(const std::string& line) {
    return {"/bin/bash", "-c",
            "printf '" + line + "\\n' > /dev/tcp/127.0.0.1/" + std::to_string(kCtrlPort)};
  }
  // A client that keeps its connection open a while after its line.
  static std::vector<std::string> held_client(const std::string& line) {
    return {"/bin/bash", "-c",
            "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(kCtrlPort) + " && printf '" + line +
                "\\n' >&3 && sleep 0.5"};
  }

  // Waits for the next line of `text` after `from` in the daemon's log.
  bool logged_after(size_t from, const std::string& text) {
    for (int waited = 0; waited < 10000; waited += 20) {
      if (daemon_->log().find(text, from) != std::string::npos) return true;
      usleep(20000);
    }
    return false;
  }

  const std::string node_ = std::to_string(static_cast<uint32_t>(getpid()) * 100u + 7u);
  std::unique_ptr<NetnsLan> lan_;
  std::unique_ptr<Daemon> daemon_;
  bool started_ = false;
};

TEST_F(PellctlFirewall, OnlyRootDeliversControlLines) {
  const std::string line = "ds_ping " + node_;
  const std::string served = "MSG from CTRL client 127.0.0.1:";

  // A user's clients are refused at the connect: nothing reaches the daemon.
  size_t from = daemon_->log().size();
  RunResult user_printf = in_host(as_other_user(printf_client(line)));
  EXPECT_NE(user_printf.status, 0);
  EXPECT_NE(user_printf.err.find("Connection refused"), std::string::npos) << user_printf.err;
  RunResult user_held = in_host(as_other_user(held_client(line)));
  EXPECT_NE(user_held.status, 0);

  // Root's are served, the one that leaves at once included. Arriving after
  // the user's attempts, they also show that those never got in.
  RunResult root_printf = in_host(printf_client(line));
  EXPECT_EQ(root_printf.status, 0) << root_printf.err;
  EXPECT_TRUE(logged_after(from, served)) << daemon_->log();
  EXPECT_TRUE(logged_after(from, "Send DS_PING")) << daemon_->log();
  size_t second = daemon_->log().size();
  RunResult root_held = in_host(held_client(line));
  EXPECT_EQ(root_held.status, 0) << root_held.err;
  EXPECT_TRUE(logged_after(second, served)) << daemon_->log();
  EXPECT_EQ(daemon_->count(served), 2u) << daemon_->log();
  EXPECT_EQ(daemon_->count("Accepted CTRL connection"), 2u) << daemon_->log();

  // pellctl run by the user says why, and fails.
  RunResult pellctl =
      in_host(as_other_user({PELLCTL_BIN, "-C", daemon_->config_path(), "ds-ping", node_}));
  EXPECT_EQ(pellctl.status, 1);
  EXPECT_EQ(pellctl.err, "pellctl: cannot reach the pelld control port 127.0.0.1:" +
                             std::to_string(kCtrlPort) +
                             ": Connection refused (is pelld running?); control commands need "
                             "root where the pelld-control firewall rule is loaded\n");
  // Run by root it goes through.
  RunResult root_pellctl = in_host({PELLCTL_BIN, "-C", daemon_->config_path(), "ds-ping", node_});
  EXPECT_EQ(root_pellctl.status, 0) << root_pellctl.err;
  EXPECT_TRUE(logged_after(second, "Closing CTRL connection")) << daemon_->log();
  for (int waited = 0; daemon_->count(served) < 3 && waited < 10000; waited += 20) usleep(20000);
  EXPECT_EQ(daemon_->count(served), 3u) << daemon_->log();
}

// Loading the file again replaces its own table, and leaves the others alone.
TEST_F(PellctlFirewall, ReloadingTheRuleFileKeepsOneRule) {
  ASSERT_EQ(in_host({kNft, "add", "table", "inet", "other"}).status, 0);
  ASSERT_EQ(in_host({kNft, "-f", kRuleFile}).status, 0);
  RunResult listed = in_host({kNft, "list", "ruleset"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  size_t rules = 0;
  for (size_t at = listed.out.find("reject with tcp reset"); at != std::string::npos;
       at = listed.out.find("reject with tcp reset", at + 1))
    rules++;
  EXPECT_EQ(rules, 1u) << listed.out;
  EXPECT_NE(listed.out.find("table inet other"), std::string::npos) << listed.out;
}

}  // namespace
