// The key file as an operator meets it: pelld refuses to start on a bad one,
// reloads it on SIGHUP, and never shows a key.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "daemon.hpp"
#include "process.hpp"
#include "seed_store.hpp"
#include "temp_dir.hpp"

namespace {

const std::string kPelld = PELLD_BIN;
const std::string kHex = "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";

class AuthStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "key files must be owned by root: run as root";
  }

  Daemon::Options options(const std::string& mode) {
    Daemon::Options o;
    o.unicast_hosts = {"127.0.0.1"};
    o.extra_config = "auth_mode = " + mode + "\nauth_key_file = " + key_path() +
                     "\nping_interval = 3600\nheartbeat_interval = 3600\nstats_interval = 3600\n";
    return o;
  }

  std::string key_path() const { return keys_ / "pelld.keys"; }
  // The line after a refused key file, naming the setting.
  std::string named() const {
    return "error: main(): Cannot start with auth_key_file = " + key_path() + "\n";
  }
  void write_keys(const std::string& text, mode_t mode = 0600) {
    write_file(key_path(), text);
    ASSERT_EQ(chmod(key_path().c_str(), mode), 0);
  }

  TempDir keys_;
  TestNames names_;
};

TEST_F(AuthStartup, BadKeyFileRefusesToStart) {
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"readable by others", "1 " + kHex + "\n", 0644,
       "Key file " + key_path() + " is accessible by group or others (mode 0644)"},
      {"malformed second line", "1 " + kHex + "\n2 " + kHex.substr(2) + "\n", 0600,
       "Malformed key file " + key_path() + " line 2"},
      {"no key", "# none\n", 0600, "No key in key file " + key_path()},
  };
  for (const char* mode : {"sign", "required"}) {
    for (const Case& c : cases) {
      write_keys(c.content, c.mode);
      Daemon d(options(mode));
      RunResult r = run_program({kPelld, "-d", "-C", d.config_path()});
      EXPECT_EQ(r.status, 1) << mode << " " << c.name;
      EXPECT_EQ(r.err, "error: auth_load_keys(): " + c.error + "\n" + named())
          << mode << " " << c.name;
      EXPECT_FALSE(path_exists(d.dir() + "/pelld.pid")) << c.name;
    }
  }
  // Reported before detaching too.
  write_keys("1 " + kHex + "\n", 0640);
  Daemon d(options("sign"));
  RunResult r = run_program({kPelld, "-C", d.config_path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: auth_load_keys(): Key file " + key_path() +
                       " is accessible by group or others (mode 0640)\n" + named());
}

// With auth_mode off the key file is never read, and nothing is logged of it
// beyond its path on the added settings line.
TEST_F(AuthStartup, OffNeverReadsTheKeyFile) {
  Daemon d(options("off"));  // no key file at all
  ASSERT_TRUE(d.start()) << d.log();
  EXPECT_EQ(d.count(key_path()), 1u) << d.log();
  EXPECT_EQ(d.count("auth_mode=off auth_key_file=" + key_path() + " auth_window_s=60 "), 1u);
  EXPECT_EQ(d.count("AUTH"), 0u);
  d.process().signal(SIGHUP);
  ASSERT_TRUE(d.wait_for("Loading " + d.dir() + "/unicast_hosts", 5000));
  EXPECT_TRUE(d.wait_for("Waiting...", 5000));
  EXPECT_EQ(d.count(key_path()), 1u) << d.log();
  EXPECT_EQ(d.stop(), 0);
}

TEST_F(AuthStartup, ReloadKeepsKeysOnABadFileAndNeverLogsOne) {
  const std::string second = "7 " + std::string(64, 'e');
  write_keys("3 " + kHex + "\n");
  // Required, and its own address listed: it hears its own messages, which
  // pass the check only while it signs with a key it holds (and are then
  // dropped quietly as its own node's).
  Daemon::Options o = options("required");
  o.local_nodes = {names_.node_text(0)};
  Daemon d(o);
  storeseed(d.work(), "node " + names_.node_text(0));
  ASSERT_TRUE(d.start()) << d.log();
  EXPECT_TRUE(d.wait_for("notice: auth_reload_keys(): AUTH: 1 keys, signing with key 3\n"));
  write_keys(second + "\n3 " + kHex + "\n");
  d.process().signal(SIGHUP);
  EXPECT_TRUE(d.wait_for("notice: auth_reload_keys(): AUTH: 2 keys, signing with key 7\n"));
  write_keys("3 " + kHex + "\n", 0604);
  d.process().signal(SIGHUP);
  EXPECT_TRUE(d.wait_for("error: auth_reload_keys(): Key file " + key_path() +
                         " is accessible by group or others (mode 0604); the keys in force stay\n"))
      << d.log();
  EXPECT_EQ(d.count("signing with key"), 2u);
  // Still signing: its own PING (207 bytes and the trailer) passes the check
  // (the receive line comes after it).
  d.process().signal(SIGUSR1);
  EXPECT_TRUE(d.wait_for("recvfrom(127.0.0.1:" + std::to_string(d.port()) + "): 255\n")) << d.log();
  EXPECT_EQ(d.count("AUTH: dropped"), 0u) << d.log();
  EXPECT_EQ(d.count("for local node"), 0u) << d.log();
  EXPECT_EQ(d.stop(), 0);
  for (const std::string& secret : {kHex.substr(0, 16), kHex.substr(40), std::string(16, 'e')})
    EXPECT_EQ(d.count(secret), 0u) << secret << "\n" << d.log();
}

}  // namespace
