/*
 * Isolates a harness process, names its test data and checks what each input leaves behind. One
 * number taken from the pid feeds both the node ids and the uuid prefix; the seeded store, the
 * rewritten inputs and the lock file check all draw on these, so a leftover file can be traced to
 * this process. The private /tmp has to be set up before the scratch directory is first asked for,
 * since a directory already made under the old /tmp would be hidden by the mount. A failed check
 * prints one line and aborts.
 */
#include "fuzz_support.hpp"

#include <dirent.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>

#include "controller/controller_internal.hpp"
#include "datastore_seed.hpp"
#include "misc.hpp"
#include "node_seed.hpp"
#include "open_fds.hpp"
#include "owned_fd.hpp"
#include "syslog.hpp"
#include "vdisk_seed.hpp"

namespace fuzz {
namespace {

std::string scratch_dir;
// /tmp is this process's own: everything in it but the scratch area is a
// finding after an input.
bool own_tmp = false;

void remove_scratch() {
  if (!scratch_dir.empty()) (void)rm_fr(scratch_dir.c_str());
}

// The pid in a form that fits both id kinds; pids never exceed 2^22. Asked
// for once: the harnesses rewrite ids many times an input.
uint32_t pid_key() {
  // The value is kept after the first call, so a child forked later still uses its parent's key.
  static const uint32_t key = static_cast<uint32_t>(getpid()) % 4194304u;
  return key;
}

[[noreturn]] void finding(const std::string& what) {
  fprintf(stderr, "==fuzz== %s\n", what.c_str());
  abort();
}

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> out;
  OwnedDir d(opendir(dir.c_str()));
  if (d == nullptr) finding("cannot list " + dir);
  while (const struct dirent* e = readdir(d.get()))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.insert(e->d_name);
  return out;
}

// A lock file name made from one of this process's ids.
bool own_lock_name(const std::string& name) {
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  for (const char* prefix : {"DS-", "VDISK-"})
    if (name.rfind(prefix + uuid_prefix(), 0) == 0) return true;
  if (name.rfind("NODE-", 0) != 0) return false;
  char* end = nullptr;
  // The whole tail after "NODE-" must be a number. An empty tail parses as 0, which the range
  // check rejects.
  unsigned long id = strtoul(name.c_str() + 5, &end, 10);
  return *end == '\0' && id >= node_id(0) && id <= node_id(255);
}

}  // namespace

void private_tmp(int argc, char** argv) {
  // "/tmp" and "/tmp/x" match, "/tmpfoo" does not.
  auto under_tmp = [](const char* path) {
    return strncmp(path, "/tmp", 4) == 0 && (path[4] == '/' || path[4] == '\0');
  };
  char cwd[4096];
  if (getcwd(cwd, sizeof(cwd)) == nullptr || under_tmp(cwd)) return;
  for (int i = 1; i < argc; i++) {
    // For an option such as -name=/tmp/x the part after '=' is tested, for anything else the whole
    // argument.
    const char* eq = argv[i][0] == '-' ? strchr(argv[i], '=') : nullptr;
    if (under_tmp(eq != nullptr ? eq + 1 : argv[i])) return;
  }
  if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0) return;
  // Propagation is made private first; otherwise, where / is a shared mount, the new tmpfs would
  // show up outside this namespace too.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "size=256m,mode=1777") != 0) {
    fprintf(stderr, "==fuzz== no private /tmp, using the shared one\n");
    return;
  }
  own_tmp = true;
}

void quiet_log() {
  // PELLD_FUZZ_LOG=1 shows the lines, to follow one input by hand.
  const char* show = getenv("PELLD_FUZZ_LOG");
  if (show != nullptr && strcmp(show, "1") == 0)
    syslog_set_sink([](int, std::string_view line) {
      // A string_view need not end in a zero byte, so the length is passed as the precision.
      fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    });
  else
    syslog_set_sink([](int, std::string_view) {});
}

const std::string& scratch() {
  if (scratch_dir.empty()) {
    const char* base = getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/pelld-fuzz-XXXXXX";
    // mkdtemp replaces the X characters in place, so afterwards the pattern holds the real path.
    if (mkdtemp(pattern.data()) == nullptr) finding("mkdtemp " + pattern);
    scratch_dir = pattern;
    atexit(remove_scratch);
  }
  return scratch_dir;
}

// 3000000000 is a multiple of 256, so the lowest byte is exactly `low`: pid 1000 with low 1 gives
// 3000256001. The largest key gives at most 4073741823, which still fits 32 bits.
uint32_t node_id(uint8_t low) { return 3000000000u + pid_key() * 256u + low; }

std::string node_text(uint8_t low) { return std::to_string(node_id(low)); }

const std::string& uuid_prefix() {
  static const std::string prefix = [] {
    static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string p = "~";
    // Base 62, lowest digit first: pid 1000 gives "~8G00". Four digits cover 14776336 values, more
    // than the key can take, so two different keys never share a prefix.
    for (uint32_t k = pid_key(), i = 0; i < kPrefixLen - 1; i++, k /= 62) p += digits[k % 62];
    return p;
  }();
  return prefix;
}

std::string uuid(const std::string& suffix) { return uuid_prefix() + suffix; }

void own_node_at(unsigned char* p) {
  uint32_t id = node_id(p[0]);  // little-endian: p[0] is the lowest byte
  memcpy(p, &id, sizeof(id));
}

void own_uuid_at(unsigned char* p) { memcpy(p, uuid_prefix().data(), kPrefixLen); }

std::string fill_names(std::string text) {
  const std::pair<const char*, std::string> names[] = {
      {"{N1}", node_text(1)}, {"{N2}", node_text(2)}, {"{D1}", uuid("D1")},
      {"{V1}", uuid("V1")},   {"{V2}", uuid("V2")},   {"{S1}", uuid("S1")},
  };
  // The search resumes behind the inserted value. The text may grow, as a four-character {N1}
  // becomes ten digits, so a caller with a fixed buffer must cut it afterwards.
  for (const auto& [key, value] : names)
    for (size_t at = 0; (at = text.find(key, at)) != std::string::npos; at += value.size())
      text.replace(at, strlen(key), value);
  return text;
}

void seed_local_store(const std::string& work) {
  using namespace storeseed;
  const std::string n1 = node_text(1), n2 = node_text(2);
  constexpr int kWait = 100;
  seed_node(work, NodeSeed{n1, {{"version", "v1.8"}}, uuid("D1"), false}, kWait);
  seed_node(work, NodeSeed{n2, {}, std::nullopt, false}, kWait);
  // Membership is written on both sides: N1's entry names D1 and D1 lists N1, while N2 appears in
  // neither.
  seed_datastore(work, DatastoreSeed{uuid("D1"), {}, {n1}}, kWait);
  VDiskSeed v1;
  v1.uuid = uuid("V1");
  v1.node = n1;
  v1.members = std::vector<std::string>{n1, n2};
  v1.frontends = std::vector<std::string>{"10.0.0.1", "10.0.0.2"};
  seed_vdisk(work, v1, kWait);
  VDiskSeed s1;
  s1.uuid = uuid("S1");
  s1.node = n1;
  s1.members = std::vector<std::string>{n1};
  s1.parent = uuid("V1");
  s1.snaptime = "26-12-14_08.30.00";
  seed_vdisk(work, s1, kWait);
  VDiskSeed v2;
  v2.uuid = uuid("V2");
  v2.node = n2;
  v2.members = std::vector<std::string>{n2};
  seed_vdisk(work, v2, kWait);
}

void use_local_nodes() {
  local_nodes.clear();
  for (uint8_t low : {1, 2}) {
    Node& n = local_nodes.emplace_back();
    n.nodeid = node_id(low);
    snprintf(n.nodeuuid, sizeof(n.nodeuuid), "%u", n.nodeid);
  }
}

void check_clean(size_t fds_before, std::initializer_list<const char*> allowed) {
  // Counted before the directories below are opened, so their descriptors cannot enter the
  // comparison.
  size_t fds = open_fd_count();
  if (fds != fds_before)
    finding("descriptors open: " + std::to_string(fds) + ", before: " + std::to_string(fds_before));
  const std::string scratch_name = scratch().substr(scratch().rfind('/') + 1);
  const bool scratch_in_tmp = scratch() == "/tmp/" + scratch_name;
  for (const std::string& name : entries("/tmp")) {
    // This holds for a shared /tmp as well, where other processes' files are passed over. In a
    // private one, any entry but the scratch directory is reported.
    if (own_lock_name(name)) finding("lock file left: /tmp/" + name);
    if (own_tmp && !(scratch_in_tmp && name == scratch_name)) finding("created: /tmp/" + name);
  }
  std::set<std::string> expected(allowed.begin(), allowed.end());
  // Only extra entries count; an allowed one that is absent is no finding.
  for (const std::string& name : entries(scratch()))
    if (expected.count(name) == 0) finding("created outside the store: " + scratch() + "/" + name);
}

}  // namespace fuzz
