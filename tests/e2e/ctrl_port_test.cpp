// The control port of the real daemon: commands written by local clients,
// the log lines they leave and the exact datagrams they make it send.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ctrl_client.hpp"
#include "daemon.hpp"
#include "daemon_log.hpp"
#include "process.hpp"
#include "store_tree.hpp"
#include "temp_dir.hpp"
#include "udp_peer.hpp"
#include "wire_message.hpp"

namespace {

using Bytes = std::vector<unsigned char>;
using Datagrams = std::vector<Bytes>;

// The test stands in for the one unicast peer, on the daemon's own port.
constexpr const char* kPeer = "127.0.0.2";

const std::string kStoreseed = TOOLS_DIR "/storeseed";

uint32_t id_of(int k) { return static_cast<uint32_t>(getpid()) * 100u + static_cast<uint32_t>(k); }
std::string uuid_of(const std::string& prefix, int k) {
  return prefix + std::to_string(getpid()) + "x" + std::to_string(k);
}

// Node L of datastore D holds vdisk V1; node Z belongs to no datastore; node
// M only answers the fixture's sync command. All three are local.
const uint32_t kL = id_of(1), kZ = id_of(2), kM = id_of(3);
const std::string L = std::to_string(kL), Z = std::to_string(kZ), M = std::to_string(kM);
const std::string D = uuid_of("ds", 1), V1 = uuid_of("vd", 1);

// Datagrams as text, 16 bytes a line, so that a mismatch shows where.
std::string hex(const Datagrams& all) {
  std::string out;
  for (const Bytes& bytes : all) {
    out += '[';
    out += std::to_string(bytes.size());
    out += " bytes]\n";
    for (size_t i = 0; i < bytes.size(); i++) {
      char b[4];
      snprintf(b, sizeof(b), "%02x", bytes[i]);
      out += b;
      out += (i % 16 == 15 || i + 1 == bytes.size()) ? "\n" : " ";
    }
  }
  return out;
}

// The header node L sends, from the attributes the fixture seeds.
Hdr hdr_l() {
  Hdr h = {};
  h.major = 1;
  h.minor = 8;
  h.uid = kL;
  set_text(h.vendor, "VELMORA");
  set_text(h.model, "PELL-1");
  h.revision.freespace = 100;
  h.revision.utilization = 7;
  set_text(h.revision.rev, "r2");
  set_text(h.serial, "SN-L");
  set_text(h.hbtl, "1:2:3:4");
  h.size = 4096;
  h.performance = 9;
  h.hostid = 513;
  return h;
}

// A node seeded with its defaults: version 1.8 and nothing else.
Hdr hdr_bare(uint32_t id) {
  Hdr h = {};
  h.major = 1;
  h.minor = 8;
  h.uid = id;
  return h;
}

Bytes ds_ping_l() {
  DatastoreEntry dse = {};
  set_text(dse.uuid, D);
  set_text(dse.name, "pool-one");
  set_text(dse.description, "first pool");
  dse.sector_size = 4096;
  dse.replicas = 3;
  dse.stripes = 2;
  dse.overcommit = 1;
  return WireMessage(hdr_l(), DS_PING).record(dse).bytes();
}

Bytes aux_ping_l() {
  AuxPingData aux = {};
  aux.allocatedspace = 11;
  aux.curvdisks = 12;
  aux.curvdisksforctrl = 13;
  aux.maxvdisksforctrl = 14;
  aux.memtotal = 15;
  aux.memavail = 16;
  return WireMessage(hdr_l(), AUX_PING).aux(aux).bytes();
}

Bytes single_vdisk_ping_l() {
  VDiskEntry vde = {};
  set_text(vde.uuid, V1);
  memcpy(vde.name.old_mshipgencnt, "58", 2);
  set_text(vde.name.name, "disk-one");
  vde_set_mshipgencnt(&vde, 258);
  vde.sector_size = 512;
  vde.numkeys = 5;
  vde.sectors = 8192;
  vde.seqno = 6;
  set_text(vde.description.descr, "disk one");
  vde.status = 1;
  vde.port = 3260;
  vde.replicas = 2;
  vde.st_mem = 1;
  vde.st_mems = 2;
  vde.st_size = 16;
  return WireMessage(hdr_l(), SINGLE_VDISK_PING)
      .vdisk_group(vde, {kL, 77}, {addr_number("10.0.0.1"), addr_number("192.168.1.10")})
      .bytes();
}

Bytes vdisk_deleted_l(const std::string& uuid) {
  return WireMessage(hdr_l(), VDISK_DELETED).vdisk_deleted(kL, uuid).bytes();
}

Bytes ds_ping_bare(uint32_t id) { return WireMessage(hdr_bare(id), DS_PING).bytes(); }

// What one written text made the daemon do: its log lines (without the
// "pelld[<pid>]: " prefix) and the datagrams it sent.
struct Outcome {
  std::vector<std::string> log;
  Datagrams sent;
  // The lines of the command handler itself.
  std::vector<std::string> handler() const {
    std::vector<std::string> out;
    for (const std::string& l : log)
      if (l.find(" handle_ctrl_cmd(): ") != std::string::npos) out.push_back(l);
    return out;
  }
  bool logged(const std::string& line) const {
    for (const std::string& l : log)
      if (l == line) return true;
    return false;
  }
};

// A daemon in unicast mode whose one peer is the test's own socket on
// 127.0.0.2 at the daemon's port, with its three local nodes seeded by
// storeseed. The first pings are read and set aside before each test.
class CtrlPort : public ::testing::Test {
 protected:
  static Daemon::Options options(const std::string& more) {
    Daemon::Options o;
    o.unicast_hosts = {kPeer};
    o.local_nodes = {L, Z, M};
    o.extra_config =
        "fence_check = /bin/true\nping_interval = 3600\nheartbeat_interval = 3600\n"
        "stats_interval = 3600\n" +
        more;
    return o;
  }

  explicit CtrlPort(const std::string& more_config = "")
      : daemon_(options(more_config)), peer_(kPeer, daemon_.port()) {}

  ~CtrlPort() override {
    for (const std::string& f :
         {"/tmp/NODE-" + L, "/tmp/NODE-" + Z, "/tmp/NODE-" + M, "/tmp/DS-" + D, "/tmp/VDISK-" + V1})
      unlink(f.c_str());
  }

  void seed(const std::vector<std::string>& args) {
    ASSERT_TRUE(path_exists(kStoreseed)) << kStoreseed << " is not built";
    std::vector<std::string> argv = {kStoreseed, "-w", daemon_.work()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = run_program(argv);
    ASSERT_EQ(r.status, 0) << kStoreseed << ": " << r.err;
  }

  void SetUp() override {
    mkdir(daemon_.work().c_str(), 0777);
    // clang-format off
    ASSERT_NO_FATAL_FAILURE(seed({"node", L,
        "--vendor", "VELMORA", "--model", "PELL-1", "--freespace", "100", "--utilization", "7",
        "--revision", "r2", "--serial", "SN-L", "--hbtl", "1:2:3:4", "--performance", "9",
        "--hostid", "513", "--size", "4096",
        "--allocatedspace", "11", "--curvdisks", "12", "--curvdisksforctrl", "13",
        "--maxvdisksforctrl", "14", "--memtotal", "15", "--memavail", "16",
        "--datastore", D}));
    ASSERT_NO_FATAL_FAILURE(seed({"datastore", D,
        "--name", "pool-one", "--description", "first pool", "--sector_size", "4096",
        "--replicas", "3", "--stripes", "2", "--overcommit", "1", "--member", L}));
    ASSERT_NO_FATAL_FAILURE(seed({"vdisk", V1, "--node", L,
        "--member", L, "--member", "77", "--frontend", "10.0.0.1", "--frontend", "192.168.1.10",
        "--name", "disk-one", "--sectors", "8192", "--replicas", "2", "--st_mems", "2",
        "--st_size", "16", "--description", "disk one", "--membership_gen_count", "258",
        "--numkeys", "5", "--seqno", "6", "--status", "1", "--port", "3260", "--st_mem", "1"}));
    // clang-format on
    ASSERT_NO_FATAL_FAILURE(seed({"node", Z}));
    ASSERT_NO_FATAL_FAILURE(seed({"node", M}));

    ASSERT_TRUE(daemon_.start(start_prefix_)) << daemon_.log();
    // The first pass pings every local node: DS_PING, AUX_PING and PING each.
    ASSERT_TRUE(daemon_.wait_for("Send PING 207B from Node " + M + "\n")) << daemon_.log();
    Datagrams first = peer_.receive_all(300);
    ASSERT_EQ(first.size(), 9u) << hex(first) << daemon_.log();
    EXPECT_EQ(hex({first[0], first[1]}), hex({ds_ping_l(), aux_ping_l()}));
  }

  // A clean exit also shows, in a sanitizer build, that nothing leaked.
  void TearDown() override {
    if (!HasFatalFailure() && !stopped_) {
      EXPECT_EQ(daemon_.stop(), 0) << daemon_.log();
    }
  }

  // Writes `text` on `client` and waits for the handler's first line; then
  // asks node M for a DS_PING on the same connection. The datagrams that
  // arrive before M's are those `text` made the daemon send. Commands are
  // read one per pass, so the second write cannot join the first read.
  Outcome run(CtrlClient& client, const std::string& text) {
    Outcome out;
    size_t start = daemon_.log().size();
    EXPECT_TRUE(client.write(text));
    EXPECT_TRUE(wait_after(start, " handle_ctrl_cmd(): ")) << daemon_.log();
    const std::string sync = "MSG from CTRL client " + client.name() + ": DS_PING Node=" + M;
    EXPECT_TRUE(client.write("ds_ping " + M + "\n"));
    for (;;) {
      std::optional<Bytes> d = peer_.receive(5000);
      if (!d) {
        ADD_FAILURE() << "no sync DS_PING from node " << M << "\n" << daemon_.log();
        break;
      }
      if (*d == ds_ping_bare(kM)) break;
      out.sent.push_back(*d);
    }
    std::string text_log = daemon_.log().substr(start);
    out.log = log_lines(text_log.substr(0, text_log.find(sync)));
    return out;
  }

  // Waits until the log after `start` holds `text`.
  bool wait_after(size_t start, const std::string& text, int timeout_ms = 5000) {
    for (int waited = 0; daemon_.log().find(text, start) == std::string::npos; waited += 10) {
      if (waited >= timeout_ms) return false;
      usleep(10000);
    }
    return true;
  }

  // The lines of the whole log that end with `text`.
  std::vector<std::string> lines_ending(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& l : log_lines(daemon_.log()))
      if (l.ends_with(text)) out.push_back(l);
    return out;
  }

  // The lines of the whole log that contain `text`.
  std::vector<std::string> lines_with(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& l : log_lines(daemon_.log()))
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }

  Daemon daemon_;
  std::vector<std::string> start_prefix_;  // runs the daemon, see Daemon::start
  UdpPeer peer_;
  bool stopped_ = false;
};

// Each command sends its message, the single vdisk and the deleted vdisk
// followed by the node's AUX_PING; a node in no datastore sends a bare
// DS_PING and cannot describe a vdisk. Nothing is written to the store.
TEST_F(CtrlPort, CommandsSendTheirMessages) {
  const std::string store = store_tree(daemon_.work());
  CtrlClient c(daemon_.ctrl_port());
  const std::string from = "notice: handle_ctrl_cmd(): MSG from CTRL client " + c.name() + ": ";

  Outcome o = run(c, "single_vdisk_ping " + L + " " + V1 + "\n");
  EXPECT_EQ(o.handler(),
            std::vector<std::string>{from + "SINGLE_VDISK_PING Node=" + L + " VDisk=" + V1});
  EXPECT_EQ(hex(o.sent), hex({single_vdisk_ping_l(), aux_ping_l()}));
  EXPECT_TRUE(o.logged("info: send_single_vdisk_ping(): Send SINGLE_VDISK_PING 348B from Node " +
                       L + " VDisk " + V1));
  EXPECT_TRUE(o.logged("info: send_single_vdisk_ping(): Send AUX_PING 236B from Node " + L));

  o = run(c, "ds_ping " + L + "\n");
  EXPECT_EQ(o.handler(), std::vector<std::string>{from + "DS_PING Node=" + L});
  EXPECT_EQ(hex(o.sent), hex({ds_ping_l()}));
  EXPECT_TRUE(
      o.logged("info: send_ds_ping(): Send DS_PING 294B from Node " + L + " Datastore " + D));

  // Any uuid is announced: the store is not asked.
  o = run(c, "vdisk_deleted " + L + " gone-disk\n");
  EXPECT_EQ(o.handler(),
            std::vector<std::string>{from + "VDISK_DELETED Node=" + L + " VDisk=gone-disk"});
  EXPECT_EQ(hex(o.sent), hex({vdisk_deleted_l("gone-disk"), aux_ping_l()}));
  EXPECT_TRUE(o.logged("info: send_vdisk_deleted(): Send VDISK_DELETED 225B from Node " + L +
                       " VDisk gone-disk"));

  o = run(c, "ds_ping " + Z + "\n");
  EXPECT_EQ(hex(o.sent), hex({ds_ping_bare(kZ)}));
  EXPECT_TRUE(o.logged("info: send_ds_ping(): Send DS_PING 207B from Node " + Z + " Datastore "));

  o = run(c, "single_vdisk_ping " + Z + " " + V1 + "\n");
  EXPECT_EQ(o.handler(),
            std::vector<std::string>{from + "SINGLE_VDISK_PING Node=" + Z + " VDisk=" + V1});
  EXPECT_EQ(hex(o.sent), "");

  EXPECT_EQ(store_tree(daemon_.work()), store);
}

// The keyword in any letter case, with anything directly after it, and a
// line ended by CR LF, all act alike; of two lines in one read only the
// first is carried out.
TEST_F(CtrlPort, SpellingsLineEndsAndTwoLinesInOneRead) {
  CtrlClient c(daemon_.ctrl_port());
  const std::string from = "notice: handle_ctrl_cmd(): MSG from CTRL client " + c.name() + ": ";
  struct Case {
    std::string text;
    std::string line;  // the handler's one line
    Datagrams sent;
  };
  const Case cases[] = {
      {"DS_PING " + L + "\n", from + "DS_PING Node=" + L, {ds_ping_l()}},
      {"ds_ping " + L + "\r\n", from + "DS_PING Node=" + L, {ds_ping_l()}},
      {"Ds_Ping " + L + "\r\n", from + "DS_PING Node=" + L, {ds_ping_l()}},
      {"ds_pinged " + L + "\n", from + "DS_PING Node=" + L, {ds_ping_l()}},
      {"SINGLE_VDISK_PING " + L + " " + V1 + "\r\n",
       from + "SINGLE_VDISK_PING Node=" + L + " VDisk=" + V1,
       {single_vdisk_ping_l(), aux_ping_l()}},
      {"Vdisk_Deleted " + L + " " + V1 + "\r\n",
       from + "VDISK_DELETED Node=" + L + " VDisk=" + V1,
       {vdisk_deleted_l(V1), aux_ping_l()}},
      {"ds_ping " + L + "\nds_ping " + Z + "\n", from + "DS_PING Node=" + L, {ds_ping_l()}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    Outcome o = run(c, k.text);
    EXPECT_EQ(o.handler(), std::vector<std::string>{k.line});
    EXPECT_EQ(hex(o.sent), hex(k.sent));
  }
}

// Lines the handler refuses, and commands for something this host does not
// have: each leaves its line and sends nothing. A command cut before its
// newline is malformed, and the newline arriving alone later is an empty
// unknown command.
TEST_F(CtrlPort, IncompleteOrForeignCommandsSendNothing) {
  CtrlClient c(daemon_.ctrl_port());
  const std::string from = "notice: handle_ctrl_cmd(): MSG from CTRL client " + c.name() + ": ";
  const std::string ignored =
      "notice: handle_ctrl_cmd(): MSG (ignored) from CTRL client " + c.name() + ": ";
  const std::string missing = "error: handle_ctrl_cmd(): Missing ";
  const std::string foreign = std::to_string(kL + 50);
  const std::string fifteen = "vd345678901234x";
  struct Case {
    std::string text;
    std::string line;  // the handler's one line
  };
  const Case cases[] = {
      {"ds_ping\n", missing + "Node UUID for CTRL ds_ping"},
      {"single_vdisk_ping\n", missing + "Node UUID for CTRL single_vdisk_ping"},
      {"single_vdisk_ping " + L + "\n", missing + "VDisk UUID for CTRL single_vdisk_ping"},
      {"vdisk_deleted\n", missing + "Node UUID for CTRL vdisk_deleted"},
      {"vdisk_deleted " + L + "\r\n", missing + "VDisk UUID for CTRL vdisk_deleted"},
      {"ds_ping " + foreign + "\n", from + "DS_PING Node=" + foreign},
      {"vdisk_deleted " + foreign + " " + V1 + "\n",
       from + "VDISK_DELETED Node=" + foreign + " VDisk=" + V1},
      // Blanks are not trimmed: these name " L" and "V1 ".
      {"ds_ping  " + L + "\n", from + "DS_PING Node= " + L},
      {"single_vdisk_ping " + L + " " + V1 + " \n",
       from + "SINGLE_VDISK_PING Node=" + L + " VDisk=" + V1 + " "},
      {"single_vdisk_ping " + L + " " + uuid_of("vd", 2) + "\n",
       from + "SINGLE_VDISK_PING Node=" + L + " VDisk=" + uuid_of("vd", 2)},
      {"vdisk_deleted " + L + " " + fifteen + "\n",
       from + "VDISK_DELETED Node=" + L + " VDisk=" + fifteen},
      {"ping " + L + "\n", ignored + "ping " + L},
      {"ds_ping " + L, "error: handle_ctrl_cmd(): Malformed CTRL MSG ds_ping " + L},
      {"\n", ignored},
      // Text from a client stays one printable line: a carriage return or an
      // escape sequence cannot forge a second line or repaint a terminal.
      {"ping\rerror: handle_ctrl_cmd(): forged\n",
       ignored + "ping\\x0derror: handle_ctrl_cmd(): forged"},
      {"ds_ping " + foreign + "\x1b[2J\n", from + "DS_PING Node=" + foreign + "\\x1b[2J"},
      {"vdisk_deleted " + foreign + " v\x7f\xff\n",
       from + "VDISK_DELETED Node=" + foreign + " VDisk=v\\x7f\\xff"},
      {"ds_ping\x01", "error: handle_ctrl_cmd(): Malformed CTRL MSG ds_ping\\x01"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    Outcome o = run(c, k.text);
    EXPECT_EQ(o.handler(), std::vector<std::string>{k.line});
    EXPECT_EQ(hex(o.sent), "");
  }
  EXPECT_EQ(
      lines_with("Oversized"),
      std::vector<std::string>{"error: send_vdisk_deleted(): Oversized VDISK_DELETED from Node " +
                               L + " VDisk " + fifteen});
}

// A client that connects and leaves is accepted, seen at its end and
// closed, in that order; clients connected together are served each in
// turn; one still connected when the daemon stops is closed on the way out.
TEST_F(CtrlPort, ConnectionsComeAndGo) {
  {
    CtrlClient quiet(daemon_.ctrl_port());
    const std::string name = quiet.name();
    ASSERT_TRUE(daemon_.wait_for("Accepted CTRL connection from " + name + "\n"));
    quiet.close();
    ASSERT_TRUE(daemon_.wait_for("Closing CTRL connection from " + name + "\n"));
    EXPECT_EQ(lines_ending(" " + name),
              (std::vector<std::string>{
                  "notice: controller_thread_loop(): Accepted CTRL connection from " + name,
                  "notice: controller_thread_loop(): EOF from CTRL client " + name,
                  "notice: CtrlConnFree(): Closing CTRL connection from " + name}));
  }

  CtrlClient first(daemon_.ctrl_port()), second(daemon_.ctrl_port());
  EXPECT_EQ(hex(run(second, "ds_ping " + Z + "\n").sent), hex({ds_ping_bare(kZ)}));
  EXPECT_EQ(hex(run(first, "ds_ping " + L + "\n").sent), hex({ds_ping_l()}));

  stopped_ = true;
  EXPECT_EQ(daemon_.stop(), 0) << daemon_.log();
  EXPECT_TRUE(first.closed_by_daemon(1000));
  const std::string log = daemon_.log();
  const size_t exit = log.find("notice: controller_thread_loop(): Exit...\n");
  ASSERT_NE(exit, std::string::npos) << log;
  for (const CtrlClient* c : {&first, &second})
    EXPECT_NE(
        log.find("notice: CtrlConnFree(): Closing CTRL connection from " + c->name() + "\n", exit),
        std::string::npos)
        << log;
}

// select() watches descriptors below FD_SETSIZE only: a connection that gets
// a descriptor at that limit is closed at once, and the daemon serves on.
// With the connection limit at its highest (1000) and 70 descriptors
// inherited from whoever started it, the daemon's connections reach that
// descriptor before the limit.
class CtrlPortManyClients : public CtrlPort {
 protected:
  // Room for FD_SETSIZE connections in this process and in the daemon, which
  // inherits the limit when it starts.
  CtrlPortManyClients() : CtrlPort("ctrl_max_connections = 1000\n") {
    start_prefix_ = {"/bin/bash", "-c",
                     "for fd in {10..79}; do eval \"exec $fd</dev/null\"; done; exec \"$@\"",
                     "bash"};
    getrlimit(RLIMIT_NOFILE, &saved_);
    struct rlimit more = saved_;
    if (more.rlim_cur < kWanted) more.rlim_cur = std::min<rlim_t>(kWanted, more.rlim_max);
    setrlimit(RLIMIT_NOFILE, &more);
  }
  ~CtrlPortManyClients() override { setrlimit(RLIMIT_NOFILE, &saved_); }

  static constexpr rlim_t kWanted = FD_SETSIZE + 64;
  struct rlimit saved_ = {};
  size_t log_seen_ = 0;  // the log before it is searched no more
};

TEST_F(CtrlPortManyClients, ConnectionAtTheSelectLimitIsRefused) {
  struct rlimit now = {};
  getrlimit(RLIMIT_NOFILE, &now);
  if (now.rlim_cur < kWanted) GTEST_SKIP() << "descriptor limit below " << kWanted;

  // Every connection ends in one of two lines; the first refused one names
  // the descriptor at the limit.
  std::vector<std::unique_ptr<CtrlClient>> clients;
  std::string refused;
  while (refused.empty() && clients.size() < FD_SETSIZE) {
    clients.push_back(std::make_unique<CtrlClient>(daemon_.ctrl_port()));
    const std::string name = clients.back()->name();
    const std::string accepted = "Accepted CTRL connection from " + name + "\n";
    const std::string too_high =
        "error: controller_thread_loop(): CTRL connection from " + name + " refused: descriptor ";
    size_t at = std::string::npos;
    for (int waited = 0; waited < 5000; waited++) {
      if ((at = daemon_.log().find(too_high, log_seen_)) != std::string::npos) break;
      if (daemon_.log().find(accepted, log_seen_) != std::string::npos) break;
      usleep(1000);
    }
    if (at != std::string::npos) {
      refused = name;
      EXPECT_EQ(daemon_.log().substr(at, daemon_.log().find('\n', at) - at),
                too_high + std::to_string(FD_SETSIZE) + " too high");
    } else {
      ASSERT_NE(daemon_.log().find(accepted, log_seen_), std::string::npos) << name;
    }
    log_seen_ = daemon_.log().rfind('\n');
  }
  ASSERT_FALSE(refused.empty()) << "every connection was accepted";
  EXPECT_TRUE(clients.back()->closed_by_daemon(2000));
  EXPECT_TRUE(lines_with("Accepted CTRL connection from " + refused).empty());

  // One client leaves; its descriptor serves the next one.
  const std::string gone = clients.front()->name();
  clients.front()->close();
  ASSERT_TRUE(daemon_.wait_for("Closing CTRL connection from " + gone + "\n"));
  CtrlClient next(daemon_.ctrl_port());
  EXPECT_EQ(hex(run(next, "ds_ping " + L + "\n").sent), hex({ds_ping_l()}));
}

}  // namespace
