// Writes the seed corpora of the harnesses into <dir>/<harness>/: valid
// messages of every kind made by the daemon's own builders, configuration
// and list files, control commands, store changes and mirrorscan command
// lines. Run by `scripts/fuzz --seed`; the output is kept in the tree.

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "controller/controller_internal.hpp"
#include "fuzz_support.hpp"
#include "syslog.hpp"
#include "wire_message.hpp"

namespace {

// Set by main before the first corpus is written, as put() builds its paths from it.
std::string out_dir;

// Creates the harness directory on the way and overwrites a file of the same name. The result of
// mkdir is not looked at, since the directory usually exists from an earlier call; if it could not
// be made, fopen fails and the program exits with 1.
void put(const std::string& harness, const std::string& name, const std::string& bytes) {
  const std::string dir = out_dir + "/" + harness;
  mkdir(dir.c_str(), 0755);
  FILE* f = fopen((dir + "/" + name).c_str(), "we");
  // fclose is checked too, because buffered bytes may reach the disk only there and a full disk
  // would show up late.
  if (f == nullptr || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0) {
    perror(name.c_str());
    exit(1);
  }
}

// The harness gives every uuid its own prefix and every node id its own high
// bytes; here they are placeholders.
std::string id(const std::string& suffix) { return std::string(fuzz::kPrefixLen, '~') + suffix; }

// Builds a vdisk in memory, with no store behind it, in the form the message builders take.
VDisk vdisk(const VDiskEntry& vde, std::vector<uint32_t> members, std::vector<uint32_t> fes) {
  VDisk v;
  v.vde = vde;
  (void)VDiskInit(&v, nullptr);
  for (uint32_t m : members) {
    MemberEntry mbe = {m};
    // The pointer to the new element is used at once, before another emplace_back could move the
    // vector's elements.
    MemberInit(&v.members.emplace_back(), &mbe);
  }
  for (uint32_t a : fes) {
    Frontend& f = v.frontends.emplace_back();
    f.fee.node = a;
    // The address is a number with its first part in the top byte: 0x0a000001 becomes 10.0.0.1.
    snprintf(f.ipaddr, sizeof(f.ipaddr), "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255,
             a & 255);
  }
  // As VDiskLoad leaves them; the entry carries the counts.
  v.members_count = static_cast<int32_t>(v.members.size());
  // The counts are taken after both loops, once for the record and once, as 16 bits, for the
  // entry. A member or frontend added later would leave them too low.
  v.frontends_count = static_cast<int32_t>(v.frontends.size());
  v.vde.members = static_cast<uint16_t>(v.members.size());
  v.vde.frontends = static_cast<uint16_t>(v.frontends.size());
  return v;
}

// Without a datastore, dse and dsuuid keep their defaults; the two messages of the node `alone`
// are built from that state.
Node node(uint32_t uid, uint8_t major, uint8_t minor, bool in_datastore) {
  Node n;
  n.hdr = make_hdr(uid, major, minor);
  n.nodeid = uid;
  snprintf(n.nodeuuid, sizeof(n.nodeuuid), "%u", uid);
  if (in_datastore) {
    n.dse = make_dse(id("D1"));
    snprintf(n.dsuuid, sizeof(n.dsuuid), "%s", id("D1").c_str());
  }
  n.aux.allocatedspace = 10;
  n.aux.memtotal = 4096;
  return n;
}

// Runs one builder on a shared buffer and stores the result for the receive harness. `build` takes
// the buffer, its size and a place for the length, and a negative return ends the program. Only
// `len` bytes are written out, so the rest of a longer earlier message never gets into a file.
template <typename Build>
void message(const std::string& name, Build build) {
  static std::vector<unsigned char> buf(kMsgBufSize);
  size_t len = 0;
  if (build(buf.data(), buf.size(), &len) < 0) {
    fprintf(stderr, "cannot build %s\n", name.c_str());
    exit(1);
  }
  put("receive", name, std::string(reinterpret_cast<const char*>(buf.data()), len));
}

void receive_corpus() {
  // Each version gives two files, a ping with both vdisks and a ping with V1 alone; with the seven
  // messages after the loop that makes 13.
  for (const auto& [version, major, minor] :
       {std::tuple{"1.8", 1, 8}, std::tuple{"1.7", 1, 7}, std::tuple{"2.0", 2, 0}}) {
    const std::string v = version;
    Node n = node(1, static_cast<uint8_t>(major), static_cast<uint8_t>(minor), true);
    // The store's count: no fence check unless the fuzzer raises it.
    VDiskEntry plain = make_vde(id("V1"), 3);
    // Two characters are copied without a terminator, the same count as the 3 passed to make_vde.
    memcpy(plain.name.old_mshipgencnt, "03", 2);
    VDiskEntry snap = make_snapshot_vde(id("S1"), id("V1"), 3);
    memcpy(snap.name.old_mshipgencnt, "03", 2);
    VDisk v1 = vdisk(plain, {1, 2}, {0x0a000001, 0x0a000002});
    // The map gets a copy, so v1 can still be passed to the single-vdisk builder below.
    n.vdisks.emplace(v1.vdiskuuid, v1);
    VDisk s1 = vdisk(snap, {1}, {});
    n.vdisks.emplace(s1.vdiskuuid, s1);
    message("ping-" + v,
            [&](unsigned char* b, size_t s, size_t* l) { return build_vdisk_ping(&n, b, s, l); });
    message("single-vdisk-ping-" + v, [&](unsigned char* b, size_t s, size_t* l) {
      return build_single_vdisk_ping(&n, &v1, b, s, l);
    });
  }
  // The same vdisk V1 from the other node, with count 4 where the messages above carry 3, so the
  // corpus already holds an input that raises it.
  Node raiser = node(2, 1, 8, true);
  VDisk raised = vdisk(make_vde(id("V1"), 4), {1, 2}, {0x0a000001});
  message("single-vdisk-ping-raising-the-count", [&](unsigned char* b, size_t s, size_t* l) {
    return build_single_vdisk_ping(&raiser, &raised, b, s, l);
  });
  Node n = node(2, 1, 8, true);
  message("heartbeat",
          [&](unsigned char* b, size_t s, size_t* l) { return build_heartbeat(&n, b, s, l); });
  message("ds-ping",
          [&](unsigned char* b, size_t s, size_t* l) { return build_ds_ping(&n, b, s, l); });
  message("aux-ping",
          [&](unsigned char* b, size_t s, size_t* l) { return build_aux_ping(&n, b, s, l); });
  // The builder gets just the name; this node holds no vdisks at all.
  message("vdisk-deleted", [&](unsigned char* b, size_t s, size_t* l) {
    return build_vdisk_deleted(&n, id("V1").c_str(), b, s, l);
  });
  Node alone = node(1, 1, 8, false);
  message("ds-ping-no-datastore",
          [&](unsigned char* b, size_t s, size_t* l) { return build_ds_ping(&alone, b, s, l); });
  message("ping-no-vdisks",
          [&](unsigned char* b, size_t s, size_t* l) { return build_vdisk_ping(&alone, b, s, l); });
}

// The names in braces are written as they stand. The ctrl harness fills them in at run time, so
// the files do not depend on the process that made them.
void ctrl_corpus() {
  put("ctrl", "ds-ping", "ds_ping {N1}\n");
  // Upper case and a CRLF ending, unlike the other commands.
  put("ctrl", "ds-ping-no-datastore", "DS_PING {N2}\r\n");
  put("ctrl", "single-vdisk-ping", "single_vdisk_ping {N1} {V1}\n");
  put("ctrl", "single-vdisk-ping-snapshot", "single_vdisk_ping {N1} {S1}\n");
  put("ctrl", "vdisk-deleted", "vdisk_deleted {N2} {V2}\n");
  put("ctrl", "two-commands", "ds_ping {N1}\nvdisk_deleted {N1} {V1}\n");
  put("ctrl", "unknown", "hello\n");
}

void config_corpus() {
  put("config", "every-key",
      "# pelld\n"
      "syslog_ident = pelld\nsyslog_facility = LOG_DAEMON\nsyslog_priority = LOG_INFO\n"
      "pid_file = /var/run/pelld.pid\nwork_directory = /velmora/DB\n"
      "local_nodes = /velmora/local_nodes\nunicast_mode = 0\n"
      "unicast_hosts = /velmora/unicast_hosts\nbind_interface = eth0\nbind_port = 8000\n"
      "ctrl_address = 127.0.0.1\nctrl_port = 31337\n"
      "multicast_address = \"224.1.1.1, 224.1.1.2\"\n"
      "node_lock_timeout_ms = 1000\ndatastore_lock_timeout_ms = 1000\n"
      "vdisk_lock_timeout_ms = 1000\nfence_check = /usr/quillhub/quorumgate\n"
      "ping_interval = 10\nheartbeat_interval = 1\nstats_interval = 60\n");
  // Covers a missing space around the equals sign, indentation, a double space, an empty line and
  // a comment.
  put("config", "unicast", "unicast_mode=1\n  bind_port =  9000\n\n# comment\n");
  put("config", "quoted", "fence_check = \"/usr/bin/fence check\"\n");
}

// The lists harness loads every input both as local nodes and as unicast hosts, so each file here
// exercises both readers.
void lists_corpus() {
  put("lists", "local-nodes", "# local nodes\n\n17\n42\n");
  put("lists", "unicast-hosts", "# peers\n10.0.0.1\n192.168.1.10\n");
  put("lists", "loose", "  17 words\n0x7f.1\n");
}

// One change: target index, length, content (see store_fuzzer.cpp).
std::string change(unsigned char target, const std::string& content) {
  // The length is a single byte, so content may be at most 255 bytes. change(0, "v1.7\n") gives
  // the bytes 0 and 5 and then the five characters, seven in all.
  return std::string(1, static_cast<char>(target)) +
         std::string(1, static_cast<char>(content.size())) + content;
}

// The changes, once for each reader the store harness's first byte picks.
void store_input(const std::string& name, const std::string& changes) {
  const char* readers[] = {"ping-round", "update", "drop"};
  // The reader's number is the first byte of the input and also the index of its name, so the two
  // must stay in step. Each call writes three files.
  for (char reader = 0; reader < 3; reader++)
    put("store", name + "-" + readers[static_cast<int>(reader)], std::string(1, reader) + changes);
}

void store_corpus() {
  // No changes, so the input is the reader byte alone.
  store_input("unchanged", "");
  store_input("version", change(0, "v1.7\n"));
  store_input("several", change(1, "3\n") + change(5, "17\n") + change(40, "5\n") +
                             change(60, "../../../VDisk/x\n") + change(0x80 | 7, ""));
  store_input("membership", change(30, "1\n2\n3\n"));
}

void mirrorscan_corpus() {
  // Built by count, because a string made from the literal "\0" would be empty.
  const std::string nul(1, '\0');
  // Three bytes that the harness splits into the arguments a and b, after adding the program name
  // itself. No zero byte follows the last argument, as that would add an empty one.
  put("mirrorscan", "two", "a" + nul + "b");
  put("mirrorscan", "options", "-c" + nul + "2" + nul + "-m" + nul + "1" + nul + "a" + nul + "c");
  put("mirrorscan", "long-options",
      "--cycles=1" + nul + "--mbrange=1" + nul + "--readorder=3" + nul + "--startaddr=1" + nul +
          "-v" + nul + "a" + nul + "b" + nul + "c");
  // Replicas of three lengths: a has 16 blocks, d one and e none.
  put("mirrorscan", "short-replica", "-m" + nul + "1" + nul + "a" + nul + "d" + nul + "e");
  put("mirrorscan", "reverse", "-o" + nul + "2" + nul + "-m" + nul + "1" + nul + "b" + nul + "c");
}

}  // namespace

// A wrong argument count returns 2. A file that cannot be built or written exits with 1 inside the
// helpers, so a return of 0 means the whole corpus is there.
int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  out_dir = argv[1];
  // Makes one level only, so the parent must exist; put() then adds the harness directories
  // beneath it.
  mkdir(out_dir.c_str(), 0755);
  fuzz::quiet_log();
  receive_corpus();
  ctrl_corpus();
  config_corpus();
  lists_corpus();
  store_corpus();
  mirrorscan_corpus();
  return 0;
}
