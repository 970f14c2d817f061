// The daemon with no more privilege than the systemd unit leaves it: the
// capability bounding set read from the unit itself, and no new privileges.
// What needs a capability still works: the forced receive buffer, and a
// local user's file at a lock name in the sticky /tmp going at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "daemon.hpp"
#include "other_user.hpp"
#include "temp_dir.hpp"
#include "udp_peer.hpp"
#include "wire_message.hpp"

namespace {

constexpr const char* kPeer = "127.0.0.2";

// "--bounding-set=-all,+net_admin,..." from the unit's CapabilityBoundingSet= line.
std::string bounding_set_of_unit() {
  std::istringstream unit(read_file(SOURCE_DIR "/packaging/pelld.service.in"));
  const std::string key = "CapabilityBoundingSet=";
  std::string arg = "--bounding-set=-all";
  for (std::string line; std::getline(unit, line);) {
    if (line.rfind(key, 0) != 0) continue;
    std::istringstream caps(line.substr(key.size()));
    for (std::string cap; caps >> cap;) {
      std::transform(cap.begin(), cap.end(), cap.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      arg += ",+" + cap.substr(cap.rfind("cap_", 0) == 0 ? 4 : 0);
    }
    return arg;
  }
  return "";
}

int bind_rcvbuf(const std::string& log) {
  std::smatch m;
  static const std::regex bind("BIND UDP [0-9.]+:[0-9]+ RCVBUF=([0-9]+) ");
  return std::regex_search(log, m, bind) ? std::stoi(m[1]) : -1;
}

TEST(UnitSandbox, DaemonKeepsWhatItNeedsUnderTheUnitsCapabilities) {
  if (std::string why = other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string bounding = bounding_set_of_unit();
  ASSERT_FALSE(bounding.empty()) << "no CapabilityBoundingSet= in the unit";
  const uint32_t sender = static_cast<uint32_t>(getpid()) * 100u + 7u;
  const std::string lock = "/tmp/NODE-" + std::to_string(sender);

  Daemon::Options o;
  o.unicast_hosts = {kPeer};
  // Twice the system's default maximum: only a forced buffer gets it.
  o.extra_config = "ping_interval = 3600\nheartbeat_interval = 3600\nstats_interval = 3600\n"
                   "recv_buffer_kb = 8192\n";
  Daemon daemon(o);
  ASSERT_TRUE(daemon.start({"/usr/bin/setpriv", bounding, "--no-new-privs", "--"})) << daemon.log();
  EXPECT_EQ(bind_rcvbuf(daemon.log()), 2 * 8192 * 1024) << bounding << "\n" << daemon.log();

  write_file(lock, "1\n");
  ASSERT_TRUE(give_to_other_user(lock));
  UdpPeer peer(kPeer, daemon.port());
  ASSERT_TRUE(peer.send(WireMessage(make_hdr(sender), DS_PING).bytes(), "127.0.0.1",
                        daemon.port()));
  EXPECT_TRUE(daemon.wait_for("Removed foreign lock " + lock + " of uid 65534")) << daemon.log();
  // The node is written under the lock that took the file's place.
  EXPECT_TRUE(daemon.wait_for("info: NodeCreate(): Create Node " + std::to_string(sender)))
      << daemon.log();
  EXPECT_TRUE(daemon.wait_for("Unlock " + lock)) << daemon.log();
  EXPECT_TRUE(path_exists(daemon.work() + "/Node/" + std::to_string(sender)));
  unlink(lock.c_str());
  EXPECT_EQ(daemon.stop(), 0) << daemon.log();
}

}  // namespace
