/*
 * Checks the messages the controller sends, first their bytes and then their delivery. The build
 * tests let a build_ function write into a 64 KiB buffer and compare the result with the same
 * message put together by WireMessage, along with the debug lines logged on the way. The xmit
 * tests send through real UDP sockets on loopback and look at what arrives, what is counted and
 * what is logged. Destinations, port, mode and counters are globals, which XmitTest fills in
 * before each test.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "config.hpp"
#include "controller/controller_internal.hpp"
#include "log_capture.hpp"
#include "wire_message.hpp"

namespace {

// A loaded local node as the send path sees it.
Node make_node(uint32_t id) {
  Node node;
  node.nodeid = id;
  snprintf(node.nodeuuid, sizeof(node.nodeuuid), "%u", id);
  node.hdr = make_hdr(id);
  // The type is left at 0 so that a correct type in a built message can only come from the
  // builder.
  node.hdr.type = 0;
  return node;
}

// Builds a vdisk with its lists filled from the arguments. Only a failing VDiskInit() is reported.
VDisk make_vdisk(const VDiskEntry& vde, const std::vector<uint32_t>& members,
                 const std::vector<std::string>& frontends) {
  VDisk v;
  EXPECT_EQ(VDiskInit(&v, &vde), 0);
  for (uint32_t m : members) {
    MemberEntry e{m};
    MemberInit(&v.members.emplace_back(), &e);
  }
  for (const std::string& f : frontends) {
    Frontend fe;
    // A frontend holds its address twice: as the number that goes into the message and as text.
    fe.fee.node = addr_number(f);
    snprintf(fe.ipaddr, sizeof(fe.ipaddr), "%s", f.c_str());
    v.frontends.push_back(fe);
  }
  // The counts travel inside the entry, so they must agree with the lists that follow it in the
  // message.
  v.vde.members = static_cast<uint16_t>(members.size());
  v.vde.frontends = static_cast<uint16_t>(frontends.size());
  return v;
}

struct BuildTest : ::testing::Test {
  // The 0xEE fill makes bytes that a builder did not write stand out from zeros. message() returns
  // the first len bytes, so it is meaningful only after a build that succeeded.
  std::vector<unsigned char> buf = std::vector<unsigned char>(kMsgBufSize, 0xEE);
  size_t len = 0;
  std::vector<unsigned char> message() const { return {buf.begin(), buf.begin() + len}; }
};

// Without a datastore the message is the 207-byte header alone; with one, an entry of 87 bytes
// follows, 294 in all. Byte 300 lies behind both.
TEST_F(BuildTest, DsPingWithAndWithoutDatastore) {
  Node node = make_node(17);
  LogCapture log;
  ASSERT_EQ(build_ds_ping(&node, buf.data(), buf.size(), &len), 0);
  WireMessage bare(node.hdr, DS_PING);
  EXPECT_EQ(message(), bare.bytes());
  EXPECT_EQ(buf[300], 0);  // the whole buffer was zeroed

  node.dse = make_dse("DS1");
  snprintf(node.dsuuid, sizeof(node.dsuuid), "DS1");
  ASSERT_EQ(build_ds_ping(&node, buf.data(), buf.size(), &len), 0);
  EXPECT_EQ(message(), WireMessage(node.hdr, DS_PING).record(node.dse).bytes());
  EXPECT_EQ(log.dump(),
            "debug: build_ds_ping(): APPEND Datastore Ping header 207 bytes\n"
            "debug: build_ds_ping(): APPEND Datastore Ping header 207 bytes\n"
            "debug: build_ds_ping(): APPEND Datastore Ping entry 87 bytes\n");
}

TEST_F(BuildTest, AuxPingHasAZeroByteAndItsLength) {
  Node node = make_node(17);
  // Starts at 0 so that the 28 found in the message must have been filled in by the builder.
  node.aux.length = 0;
  node.aux.memtotal = 1000;
  LogCapture log;
  ASSERT_EQ(build_aux_ping(&node, buf.data(), buf.size(), &len), 0);
  // 207 bytes of header, one zero byte and 28 bytes of data make 236, so the data starts at offset
  // 208.
  ASSERT_EQ(len, 236u);
  EXPECT_EQ(buf[2], AUX_PING);
  EXPECT_EQ(buf[207], 0);
  EXPECT_EQ(buf[208], 28);
  AuxPingData aux;
  memcpy(&aux, buf.data() + 208, sizeof(aux));
  EXPECT_EQ(aux.memtotal, 1000u);
  EXPECT_EQ(log.dump(),
            "debug: build_aux_ping(): APPEND Node Ping header 208 bytes\n"
            "debug: build_aux_ping(): APPEND Node Ping data 28 bytes\n");
}

TEST_F(BuildTest, HeartbeatIsTheHeader) {
  Node node = make_node(17);
  ASSERT_EQ(build_heartbeat(&node, buf.data(), buf.size(), &len), 0);
  EXPECT_EQ(message(), WireMessage(node.hdr, HEARTBEAT).bytes());
}

TEST_F(BuildTest, PingListsPlainVDisksBeforeSnapshots) {
  Node node = make_node(17);
  // The snapshot's uuid sorts first, yet its group comes last.
  VDisk plain = make_vdisk(make_vde("B-plain"), {17, 42}, {"192.168.1.10"});
  VDisk snap = make_vdisk(make_snapshot_vde("A-snap", "B-plain"), {17}, {});
  node.vdisks.emplace(snap.vdiskuuid, snap);
  node.vdisks.emplace(plain.vdiskuuid, plain);
  LogCapture log;
  ASSERT_EQ(build_vdisk_ping(&node, buf.data(), buf.size(), &len), 0);
  // 207 for the header, 125 + 2 * 4 + 4 = 137 for the plain group and 125 + 4 = 129 for the
  // snapshot group: 473.
  EXPECT_EQ(len, 473u);
  WireMessage expect(node.hdr, PING);
  expect.vdisk_group(plain.vde, {17, 42}, {addr_number("192.168.1.10")})
      .vdisk_group(snap.vde, {17}, {});
  EXPECT_EQ(message(), expect.bytes());
  EXPECT_EQ(log.dump(),
            "debug: build_vdisk_ping(): APPEND VDisk Ping header 207 bytes\n"
            "debug: build_vdisk_ping(): APPEND Plain VDisk entry 125 bytes\n"
            "debug: build_vdisk_ping(): APPEND Plain Member entry 4 bytes\n"
            "debug: build_vdisk_ping(): APPEND Plain Member entry 4 bytes\n"
            "debug: build_vdisk_ping(): APPEND Plain Frontend entry 4 bytes\n"
            "debug: build_vdisk_ping(): APPEND Snapshot VDisk entry 125 bytes\n"
            "debug: build_vdisk_ping(): APPEND Snapshot Member entry 4 bytes\n");
}

TEST_F(BuildTest, MessagesThatWouldPassTheBufferFail) {
  Node node = make_node(17);
  // 207 + 125 + 4 * 16332 = 65660 > 65536; one member fewer fits... check both sides.
  std::vector<uint32_t> members((kMsgBufSize - 207 - 125) / 4, 5);  // exactly fills the buffer
  // (65536 - 207 - 125) / 4 is 16301 members without remainder, so the message ends exactly at the
  // buffer's end, and that still has to succeed.
  VDisk full = make_vdisk(make_vde("V1"), members, {});
  node.vdisks.emplace(full.vdiskuuid, full);
  ASSERT_EQ(build_vdisk_ping(&node, buf.data(), buf.size(), &len), 0);
  EXPECT_EQ(len, kMsgBufSize);
  ASSERT_EQ(build_single_vdisk_ping(&node, &full, buf.data(), buf.size(), &len), 0);
  EXPECT_EQ(buf[2], SINGLE_VDISK_PING);

  // One frontend adds 4 bytes: 65540 no longer fits, and both builders must return -1.
  VDisk over = make_vdisk(make_vde("V1"), members, {"10.0.0.1"});
  // Both vdisks have the uuid V1. The full one has to go first, or emplace() on a map would keep
  // it and the oversized one would never be built.
  node.vdisks.clear();
  node.vdisks.emplace(over.vdiskuuid, over);
  EXPECT_EQ(build_vdisk_ping(&node, buf.data(), buf.size(), &len), -1);
  EXPECT_EQ(build_single_vdisk_ping(&node, &over, buf.data(), buf.size(), &len), -1);
}

TEST_F(BuildTest, SingleVDiskPingAndVDiskDeleted) {
  Node node = make_node(17);
  // Not added to node.vdisks: the single ping is built from the vdisk passed in.
  VDisk snap = make_vdisk(make_snapshot_vde("S1", "V1"), {17}, {"10.0.0.2"});
  LogCapture log;
  ASSERT_EQ(build_single_vdisk_ping(&node, &snap, buf.data(), buf.size(), &len), 0);
  EXPECT_EQ(len, 207u + 125 + 4 + 4);
  EXPECT_EQ(message(), WireMessage(node.hdr, SINGLE_VDISK_PING)
                           .vdisk_group(snap.vde, {17}, {addr_number("10.0.0.2")})
                           .bytes());
  EXPECT_EQ(log.dump(),
            "debug: build_single_vdisk_ping(): APPEND Single VDisk Ping header 207 bytes\n"
            "debug: build_single_vdisk_ping(): APPEND Single Snapshot VDisk entry 125 bytes\n"
            "debug: build_single_vdisk_ping(): APPEND Snapshot Member entry 4 bytes\n"
            "debug: build_single_vdisk_ping(): APPEND Snapshot Frontend entry 4 bytes\n");

  log.clear();
  // 14 characters is the longest name taken. The entry is 18 bytes, the name plus 4, which leaves
  // no room for a terminating NUL; the 15-character name below is refused, not shortened.
  ASSERT_EQ(build_vdisk_deleted(&node, "ABCDEFGHIJKLMN", buf.data(), buf.size(), &len), 0);
  EXPECT_EQ(message(),
            WireMessage(node.hdr, VDISK_DELETED).vdisk_deleted(17, "ABCDEFGHIJKLMN").bytes());
  EXPECT_EQ(log.dump(),
            "debug: build_vdisk_deleted(): APPEND VDisk Deleted header 207 bytes\n"
            "debug: build_vdisk_deleted(): APPEND VDisk Deleted entry 18 bytes\n");
  EXPECT_EQ(build_vdisk_deleted(&node, "ABCDEFGHIJKLMNO", buf.data(), buf.size(), &len), -1);
}

// Two receivers on loopback addresses at the daemon's port.
struct XmitTest : ::testing::Test {
  XmitTest() {
    // Gives a port from 30000 to 49999 that depends on the process, so that test processes running
    // side by side rarely meet: pid 41234 gets 31234.
    port = 30000 + getpid() % 20000;
    cfg_bind_port = port;
    cfg_unicast_mode = 1;
    unicast_hosts.clear();
    for (const char* a : {"127.0.0.1", "127.0.0.2"}) {
      int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      struct sockaddr_in sa = {};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(port));
      inet_aton(a, &sa.sin_addr);
      // The receivers are bound before anything is sent, so datagrams wait in their queues until
      // the test reads them.
      EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
      receivers.push_back(s);
      Host h;
      snprintf(h.ipaddr, sizeof(h.ipaddr), "%s", a);
      h.sa = sa;
      unicast_hosts.push_back(h);
    }
    so = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The counters are global and keep counting across tests; zeroing them lets the tests expect
    // absolute numbers.
    for (int i = 0; i < kStatsTx; i++) stats_tx_long[i] = stats_tx_short[i] = 0;
  }
  ~XmitTest() override {
    for (int s : receivers) close(s);
    close(so);
    unicast_hosts.clear();
  }
  int port;
  int so;
  std::vector<int> receivers;
};

TEST_F(XmitTest, EveryDestinationGetsTheMessageAndIsCounted) {
  std::vector<unsigned char> msg(207, 7);
  LogCapture log;
  EXPECT_EQ(xmit_msg(msg.data(), msg.size(), so, kStatsHeartbeat), 0);
  for (int s : receivers) {
    // Larger than the message, so that a datagram longer than 207 bytes would not pass as one of
    // 207.
    unsigned char got[300];
    EXPECT_EQ(recv(s, got, sizeof(got), 0), 207);
  }
  // One call counts once per destination, in the total and under the given kind.
  EXPECT_EQ(stats_tx_long[kStatsAll], 2);
  EXPECT_EQ(stats_tx_short[kStatsHeartbeat], 2);
  std::string p = std::to_string(port);
  EXPECT_EQ(log.dump(), "debug: xmit_msg(): sendto(127.0.0.1:" + p + ", 207): 207\n" +
                            "debug: xmit_msg(): sendto(127.0.0.2:" + p + ", 207): 207\n");

  // Multicast mode with no group: nothing is sent, logged or counted.
  log.clear();
  cfg_unicast_mode = 0;
  multicast_groups.clear();
  EXPECT_EQ(xmit_msg(msg.data(), msg.size(), so, kStatsPing), 0);
  EXPECT_EQ(log.dump(), "");
  EXPECT_EQ(stats_tx_long[kStatsAll], 2);
}

TEST_F(XmitTest, AFailedDestinationDoesNotStopTheOthers) {
  // Over the UDP payload limit: every send is refused.
  std::vector<unsigned char> big(65508, 1);
  LogCapture log;
  // The limit is 65535 - 20 bytes of IP header - 8 of UDP header = 65507, and this is one more.
  // The result is -1, yet the log has a line for each address, so the loop went on after the first
  // failure; refused sends are not counted.
  EXPECT_EQ(xmit_msg(big.data(), big.size(), so, kStatsPing), -1);
  std::string p = std::to_string(port);
  EXPECT_EQ(log.dump(),
            "error: xmit_msg(): sendto(127.0.0.1:" + p + ", 65508): Message too long\n" +
                "error: xmit_msg(): sendto(127.0.0.2:" + p + ", 65508): Message too long\n");
  EXPECT_EQ(stats_tx_long[kStatsAll], 0);
}

}  // namespace
