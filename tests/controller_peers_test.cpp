/*
 * Checks how the lists of local nodes, unicast hosts and multicast groups are filled, and how the
 * statistics report resets its counts. The fixture points the settings at files in a temporary
 * directory and empties the three global lists; a test then writes a file or a setting, runs the
 * loader and looks at the list and the captured log. The two file loaders change their list only
 * if the whole file is good, so a refused or missing file leaves the previous entries in force.
 * The multicast parser differs: it returns -1 but keeps the groups it read before the bad one.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "config.hpp"
#include "controller/controller_internal.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace {

struct PeersTest : ::testing::Test {
  PeersTest() {
    cfg_local_nodes = dir / "local_nodes";
    cfg_unicast_hosts = dir / "unicast_hosts";
    cfg_bind_port = 8000;
    local_nodes.clear();
    unicast_hosts.clear();
    multicast_groups.clear();
  }
  // Keeps order and repeats, so a comparison also notices reordered or merged entries.
  std::vector<uint32_t> node_ids() const {
    std::vector<uint32_t> ids;
    for (const Node& n : local_nodes) ids.push_back(n.nodeid);
    return ids;
  }
  TempDir dir;
};

TEST_F(PeersTest, LocalNodesFile) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<uint32_t> ids;  // the list afterwards (the previous one, 99, when refused)
  };
  // One bad line refuses the whole file, even after a good id. The last line needs its newline
  // too, so a file cut off in the middle of a number is not taken for a shorter id. A number sign
  // starts a comment only in the first column. The length limit leaves out the newline: 252 blanks
  // and "17" make 254 characters and pass, one more blank is refused.
  const Case cases[] = {
      {"comment, empty line, two ids", "# mine\n\n17\n42\n", {17, 42}},
      {"no final newline", "17\n42", {99}},
      {"zero", "17\n0\n", {99}},
      {"letters", "abc\n", {99}},
      {"blank then number sign", " #17\n", {99}},
      {"leading blanks", "  17\n", {17}},
      {"trailing words", "17 is mine\n", {17}},
      {"repeated ids are kept", "5\n5\n", {5, 5}},
      {"largest id", "4294967295\n", {4294967295u}},
      {"line of 254 characters", std::string(252, ' ') + "17\n", {17}},
      {"line of 255 characters", std::string(253, ' ') + "17\n", {99}},
      {"empty file", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    local_nodes.clear();
    // Id 99 tells a refusal from a successful load of nothing: a refused file leaves {99}, an
    // empty file leaves {}.
    local_nodes.emplace_back().nodeid = 99;
    write_file(cfg_local_nodes, c.content);
    load_local_nodes();
    EXPECT_EQ(node_ids(), c.ids);
  }
}

TEST_F(PeersTest, LocalNodesLinesAndDump) {
  write_file(cfg_local_nodes, "# c\n17\n42 x\n");
  LogCapture log;
  load_local_nodes();
  dump_local_nodes();
  EXPECT_EQ(log.dump(), "notice: load_local_nodes(): Loading " + cfg_local_nodes +
                            "\n"
                            "debug: load_local_nodes(): LOCAL_NODE: 17 (17)\n"
                            "debug: load_local_nodes(): LOCAL_NODE: 42 (42 x)\n"
                            "notice: dump_local_nodes(): [1/2] 17\n"
                            "notice: dump_local_nodes(): [2/2] 42\n");
  // The stored text is the number alone; the words after it appear only in the debug line.
  EXPECT_STREQ(local_nodes[1].nodeuuid, "42");

  log.clear();
  write_file(cfg_local_nodes, "17\n0\n");
  load_local_nodes();
  EXPECT_EQ(log.at(LOG_ERR), std::vector<std::string>{"error: load_local_nodes(): Malformed file " +
                                                      cfg_local_nodes});
  // The good first line of the refused file must not get through: a list changed line by line
  // would now hold 17 alone.
  EXPECT_EQ(node_ids(), (std::vector<uint32_t>{17, 42}));

  log.clear();
  cfg_local_nodes = dir / "missing";
  load_local_nodes();
  EXPECT_EQ(log.at(LOG_ERR),
            std::vector<std::string>{"error: load_local_nodes(): fopen(" + cfg_local_nodes +
                                     "): No such file or directory"});
  EXPECT_EQ(node_ids(), (std::vector<uint32_t>{17, 42}));
}

TEST_F(PeersTest, UnicastHostsFile) {
  // Differs from the fixture's 8000, so the check below proves that entries take the port from the
  // current setting.
  cfg_bind_port = 8123;
  write_file(cfg_unicast_hosts, "# peers\n10.0.0.1\n\n127.0.0.2\n");
  LogCapture log;
  load_unicast_hosts();
  dump_unicast_hosts();
  ASSERT_EQ(unicast_hosts.size(), 2u);
  EXPECT_STREQ(unicast_hosts[0].ipaddr, "10.0.0.1");
  EXPECT_EQ(unicast_hosts[0].sa.sin_family, AF_INET);
  EXPECT_EQ(ntohs(unicast_hosts[0].sa.sin_port), 8123);
  EXPECT_EQ(ntohl(unicast_hosts[0].sa.sin_addr.s_addr), 0x0A000001u);
  EXPECT_TRUE(log.has("debug: load_unicast_hosts(): UNICAST_HOST: 10.0.0.1:8123 (10.0.0.1)"));
  EXPECT_TRUE(log.has("notice: dump_unicast_hosts(): [2/2] 127.0.0.2"));

  for (const char* bad : {"10.000.000.00001\n", "not-an-address\n", "10.0.0.1"}) {
    SCOPED_TRACE(bad);
    log.clear();
    write_file(cfg_unicast_hosts, std::string("10.0.0.9\n") + bad);
    load_unicast_hosts();
    EXPECT_EQ(unicast_hosts.size(), 2u);  // the previous list stays
    EXPECT_EQ(log.at(LOG_ERR).size(), 1u) << log.dump();
  }
  // The log is cleared in each round, so this line belongs to the last file, the one without a
  // final newline.
  EXPECT_TRUE(log.has("error: load_unicast_hosts(): Malformed file " + cfg_unicast_hosts));
}

TEST_F(PeersTest, MulticastGroups) {
  struct Case {
    const char* setting;
    int result;
    std::vector<std::string> groups;
  };
  // Commas and blanks separate groups, and a run of them counts as one, so a setting made only of
  // separators is valid and gives no groups. With a tab, both addresses become a single malformed
  // entry, and no group is kept.
  const Case cases[] = {
      {"224.1.1.1, 224.1.1.2", 0, {"224.1.1.1", "224.1.1.2"}},
      {"224.1.1.1,,,224.1.1.2", 0, {"224.1.1.1", "224.1.1.2"}},
      {"", 0, {}},
      {" , ", 0, {}},
      {"224.1.1.1,bogus", -1, {"224.1.1.1"}},
      {"224.1.1.1\t224.1.1.2", -1, {}},  // a tab does not separate
      {"224.123.123.123", 0, {"224.123.123.123"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    multicast_groups.clear();
    cfg_multicast_address = c.setting;
    EXPECT_EQ(parse_mcast_groups(), c.result);
    std::vector<std::string> got;
    for (const Host& h : multicast_groups) got.push_back(h.ipaddr);
    EXPECT_EQ(got, c.groups);
  }
  LogCapture log;
  multicast_groups.clear();
  cfg_multicast_address = "224.1.1.1,224.1.1.1.1";
  EXPECT_EQ(parse_mcast_groups(), -1);
  EXPECT_EQ(log.dump(),
            "debug: parse_mcast_groups(): MULTICAST_GROUP: 224.1.1.1:8000 (224.1.1.1)\n"
            "error: parse_mcast_groups(): Malformed multicast address: 224.1.1.1.1\n");
}

// Each pair is printed as this period / since the start. The second report must therefore show 0
// on the left and the same totals on the right, as in ALL=2/2 and then ALL=0/2. ALL is a counter
// of its own, not a sum: the ping and the unknown datagram leave it at the 2 counted explicitly.
TEST(Stats, ReportZeroesOnlyTheShortCounters) {
  for (int i = 0; i < kStatsRx; i++) stats_rx_long[i] = stats_rx_short[i] = 0;
  for (int i = 0; i < kStatsTx; i++) stats_tx_long[i] = stats_tx_short[i] = 0;
  count_rx(kStatsAll);
  count_rx(kStatsAll);
  count_rx(kStatsUnknown);
  count_rx(kStatsPing);
  // The sent counters are set directly by index, in the order of the printed line: 0 is ALL and 6
  // is HEARTBEAT. Unequal values for long and short would reveal a swapped pair.
  stats_tx_long[0] = 5;
  stats_tx_short[0] = 2;
  stats_tx_long[6] = 3;
  stats_tx_short[6] = 1;
  LogCapture log;
  stats();
  stats();
  EXPECT_EQ(log.dump(),
            "notice: stats(): RX: ALL=2/2 PING=1/1 DS_PING=0/0 AUX_PING=0/0 SV_PING=0/0 "
            "VDISK_DEL=0/0 HEARTBEAT=0/0 UNKNOWN=1/1\n"
            "notice: stats(): TX: ALL=2/5 PING=0/0 DS_PING=0/0 AUX_PING=0/0 SV_PING=0/0 "
            "VDISK_DEL=0/0 HEARTBEAT=1/3\n"
            "notice: stats(): RX: ALL=0/2 PING=0/1 DS_PING=0/0 AUX_PING=0/0 SV_PING=0/0 "
            "VDISK_DEL=0/0 HEARTBEAT=0/0 UNKNOWN=0/1\n"
            "notice: stats(): TX: ALL=0/5 PING=0/0 DS_PING=0/0 AUX_PING=0/0 SV_PING=0/0 "
            "VDISK_DEL=0/0 HEARTBEAT=0/3\n");
}

}  // namespace
