#include "ctrl_flood.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <optional>

#include "auth.hpp"
#include "ctrl_client.hpp"
#include "process.hpp"
#include "temp_dir.hpp"
#include "wire_message.hpp"

namespace ctrl_flood {

namespace {

constexpr uint32_t kKeyId = 7;
const std::string kKeyLine = std::to_string(kKeyId) + " " + std::string(64, 'a');
const std::string kStoreseed = TOOLS_DIR "/storeseed";

// A heartbeat with a trailer that names the daemon's key but a tag it never made.
Bytes bad_tag(uint32_t forger) {
  WireMessage m(make_hdr(forger), HEARTBEAT);
  AuthTrailer t = {};
  memcpy(t.magic, kAuthMagic, sizeof(t.magic));
  t.key_id = kKeyId;
  t.timestamp_us = static_cast<uint64_t>(time(nullptr)) * 1000000u;
  return m.record(t).bytes();
}

bool is_ds_ping_of(const Bytes& d, uint32_t id) {
  if (d.size() < sizeof(Hdr)) return false;
  Hdr h;
  memcpy(&h, d.data(), sizeof(h));
  return h.type == DS_PING && h.uid == id;
}

Daemon::Options options(uint32_t node, const std::string& key_file, const char* auth_mode,
                        const std::string& binary) {
  Daemon::Options o;
  o.unicast_hosts = {kPeer, kListed};
  o.local_nodes = {std::to_string(node)};
  o.extra_config = "fence_check = /bin/true\nping_interval = 3600\nheartbeat_interval = 3600\n"
                   "stats_interval = 3600\nauth_mode = " +
                   std::string(auth_mode) + "\nauth_key_file = " + key_file + "\n";
  o.binary = binary;
  return o;
}

}  // namespace

void PrintTo(const Kind& kind, std::ostream* os) { *os << kind.name; }

std::vector<Kind> kinds(uint32_t forger) {
  return {
      {"unlisted source", "off", kUnlisted, WireMessage(make_hdr(forger), HEARTBEAT).bytes()},
      {"bad tag", "required", kListed, bad_tag(forger)},
      {"broken framing", "off", kListed, Bytes(10, 0x5a)},
  };
}

Flood::Flood(const Kind& kind, int port, std::chrono::seconds limit, int senders) {
  for (int i = 0; i < senders; i++) {
    senders_.emplace_back([this, kind, port, limit] {
      UdpPeer out(kind.source);
      auto until = std::chrono::steady_clock::now() + limit;
      while (!stop_ && std::chrono::steady_clock::now() < until) {
        if (out.send(kind.datagram, "127.0.0.1", port)) sent_++;
      }
      if (!stop_) ran_out_ = true;
    });
  }
}

Flood::~Flood() { stop(); }

void Flood::stop() {
  stop_ = true;
  for (std::thread& t : senders_)
    if (t.joinable()) t.join();
}

FloodedDaemon::FloodedDaemon(uint32_t node, const char* auth_mode, const std::string& binary)
    : node_(node),
      daemon_(options(node, keys_ / "pelld.keys", auth_mode, binary)),
      peer_(kPeer, daemon_.port()) {}

FloodedDaemon::~FloodedDaemon() { unlink(("/tmp/NODE-" + std::to_string(node_)).c_str()); }

bool FloodedDaemon::start(std::string* why) {
  write_file(keys_ / "pelld.keys", kKeyLine + "\n");
  if (chmod((keys_ / "pelld.keys").c_str(), 0600) != 0) {
    *why = "chmod of the key file";
    return false;
  }
  mkdir(daemon_.work().c_str(), 0777);
  RunResult r = run_program({kStoreseed, "-w", daemon_.work(), "node", std::to_string(node_)});
  if (r.status != 0) {
    *why = kStoreseed + ": " + r.err;
    return false;
  }
  // The first pass pings the one local node, with a trailer or without.
  if (!daemon_.start() || !daemon_.wait_for("Send PING ")) {
    *why = daemon_.log();
    return false;
  }
  peer_.receive_all(300);
  return true;
}

bool FloodedDaemon::ds_ping(int timeout_ms) {
  CtrlClient client(daemon_.ctrl_port());
  if (!client.write("ds_ping " + std::to_string(node_) + "\n")) return false;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < until) {
    daemon_.log();
    std::optional<Bytes> d = peer_.receive(5);
    if (d && is_ds_ping_of(*d, node_)) return true;
  }
  return false;
}

}  // namespace ctrl_flood
