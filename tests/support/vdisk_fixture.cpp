/*
 * Builds vdisk records and store directories for tests, and swaps the fence-check path and the log
 * sink while an object lives. entry fills a VDiskEntry from a draft, passes it through VDiskInit
 * and then appends members and frontends. FenceStandin and SharedLogCapture read their records
 * back from files, since other processes can write those. Each destructor of these two ends its
 * own replacement, so their lifetimes should nest within a test.
 */
#include "vdisk_fixture.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "config.hpp"
#include "syslog.hpp"
#include "temp_dir.hpp"

VDiskStoreTest::VDiskStoreTest() = default;
VDiskStoreTest::~VDiskStoreTest() = default;

Hdr VDiskStoreTest::hdr(uint32_t uid, uint8_t major, uint8_t minor, uint8_t type) {
  Hdr h = {};
  h.major = major;
  h.minor = minor;
  h.type = type;
  h.uid = uid;
  return h;
}

VDisk VDiskStoreTest::entry(const VDiskDraft& draft) {
  VDiskEntry vde = {};
  vde.transaction_id = draft.transaction_id;
  // A longer uuid is cut to the field; a shorter one is padded by the zeros from the initialiser.
  memcpy(vde.uuid, draft.uuid.data(), std::min(draft.uuid.size(), sizeof(vde.uuid)));
  // The last two decimal digits of the count as text: 5 gives "05" and 123 gives "23".
  vde.name.old_mshipgencnt[0] = static_cast<char>('0' + draft.count / 10 % 10);
  vde.name.old_mshipgencnt[1] = static_cast<char>('0' + draft.count % 10);
  memcpy(vde.name.name, "disk", 4);
  // The whole count goes in again in network byte order, unlike the plain numbers assigned below.
  vde.name.mshipgencnt = htons(draft.count);
  vde.sector_size = 512;
  vde.numkeys = draft.numkeys;
  vde.sectors = draft.sectors;
  vde.seqno = draft.seqno;
  vde.status = 2;
  vde.port = 3260;
  vde.replicas = 2;
  vde.st_mem = 1;
  vde.st_mems = 4;
  vde.st_size = 64;
  // Without a parent, snapshot stays 0 and the description is text; with one, it holds a fixed
  // time and the parent's uuid.
  if (draft.parent.empty()) {
    memcpy(vde.description.descr, "plain", 5);
  } else {
    vde.snapshot = 1;
    SnapTime& snap = vde.description.snap;
    snap.y = 13;
    snap.m = 5;
    snap.d = 7;
    snap.H = 8;
    snap.M = 9;
    snap.S = 10;
    memcpy(snap.parent, draft.parent.data(), std::min(draft.parent.size(), sizeof(snap.parent)));
  }
  // These counts agree with the lists that are appended to the record below.
  vde.members = static_cast<uint16_t>(draft.members.size());
  vde.frontends = static_cast<uint16_t>(draft.frontends.size());

  VDisk vdisk;
  if (VDiskInit(&vdisk, &vde) < 0) throw std::runtime_error("VDiskInit " + draft.uuid);
  for (uint32_t node : draft.members) {
    MemberEntry mbe = {node};
    MemberInit(&vdisk.members.emplace_back(), &mbe);
  }
  for (const std::string& text : draft.frontends) {
    Frontend& fe = vdisk.frontends.emplace_back();
    struct in_addr addr;
    if (inet_pton(AF_INET, text.c_str(), &addr) != 1) throw std::runtime_error("address " + text);
    fe.fee.node = ntohl(addr.s_addr);
    snprintf(fe.ipaddr, sizeof(fe.ipaddr), "%s", text.c_str());
  }
  return vdisk;
}

void VDiskStoreTest::seed_node(uint32_t id, const std::string& dsuuid) {
  std::filesystem::create_directories(node_dir(id) + "/vdisks");
  write_file(node_dir(id) + "/status", "1\n");
  // An empty dsuuid still creates the file, holding just a newline.
  if (dsuuid != "-") write_file(node_dir(id) + "/datastoremember", dsuuid + "\n");
}

void VDiskStoreTest::seed_datastore(const std::string& dsuuid) {
  std::filesystem::create_directories(ds_dir(dsuuid) + "/vdisks");
}

// Scans /tmp by name pattern instead of using the recorded paths, so a lock on a name of this
// process is found even if no helper handed that name out.
std::vector<std::string> VDiskStoreTest::held_locks() const {
  const std::string pid = std::to_string(getpid());
  const uint32_t first_node = static_cast<uint32_t>(getpid()) * 100u;
  std::vector<std::string> held;
  DIR* dir = opendir("/tmp");
  if (dir == nullptr) throw std::runtime_error("opendir /tmp");
  while (const struct dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    // The "x" after the pid keeps process 12 from claiming the names of process 123.
    bool ours =
        name.rfind("DS-ds" + pid + "x", 0) == 0 || name.rfind("VDISK-vd" + pid + "x", 0) == 0;
    // Node ids have no separator, so whole names are compared: the prefix "NODE-12" of process 12
    // would also match id 12000 of process 120.
    for (uint32_t k = 0; k < 100 && !ours; k++)
      ours = name == "NODE-" + std::to_string(first_node + k);
    if (ours) held.push_back("/tmp/" + name);
  }
  closedir(dir);
  std::sort(held.begin(), held.end());
  return held;
}

FenceStandin::FenceStandin(const std::string& dir, int exit_status, int sleep_ms, bool sleeper)
    : path_(dir + "/fence-check"), log_(dir + "/fence-check.log"), saved_(cfg_fence_check) {
  const std::string binary = std::string(TOOLS_DIR) + "/fence_standin";
  if (access(binary.c_str(), X_OK) != 0)
    throw std::runtime_error(binary + " is missing: build the fence_standin target");
  // symlink fails when the name exists, and the destructor leaves the link in place, so each
  // object needs a `dir` of its own.
  if (symlink(binary.c_str(), path_.c_str()) != 0) throw std::runtime_error("symlink " + path_);
  write_file(path_ + ".conf", "log=" + log_ + "\nexit=" + std::to_string(exit_status) +
                                  "\nsleep_ms=" + std::to_string(sleep_ms) +
                                  "\nsleeper=" + (sleeper ? "1" : "0") + "\n");
  // Set last: if a step above throws, the destructor does not run, and the old path is still in
  // force.
  cfg_fence_check = path_;
}

FenceStandin::~FenceStandin() { cfg_fence_check = saved_; }

std::vector<std::string> FenceStandin::calls() const {
  std::vector<std::string> out;
  // No log yet means no calls; without this check the marker text from read_file would count as
  // one.
  if (!path_exists(log_)) return out;
  std::istringstream in(read_file(log_));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void FenceStandin::clear() { unlink(log_.c_str()); }

std::string inheritable_fds() {
  std::vector<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) throw std::runtime_error("opendir /proc/self/fd");
  while (const struct dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = atoi(e->d_name);
    // Skips the standard streams and the descriptor of this listing, which is closed before the
    // function returns.
    if (fd <= 2 || fd == dirfd(dir)) continue;
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) fds.push_back(fd);
  }
  closedir(dir);
  // Sorted as numbers, so 7 comes before 10.
  std::sort(fds.begin(), fds.end());
  std::string out;
  for (int fd : fds) {
    if (!out.empty()) out += ',';
    out += std::to_string(fd);
  }
  return out;
}

// O_APPEND puts each write at the end of the file, whichever process makes it.
SharedLogCapture::SharedLogCapture(const std::string& path)
    : path_(path), fd_(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666)) {
  if (fd_ < 0) throw std::runtime_error("open " + path);
  const int fd = fd_;
  syslog_set_sink([fd](int, std::string_view line) {
    // Text and newline go out in one write, so that lines from parent and child do not mix.
    std::string text = std::string(line) + "\n";
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) abort();
  });
}

SharedLogCapture::~SharedLogCapture() {
  // The sink must go before the descriptor it writes to; once closed, that number could be given
  // to another file.
  syslog_set_sink(nullptr);
  close(fd_);
}

std::vector<std::string> SharedLogCapture::lines() const {
  std::vector<std::string> out;
  std::istringstream in(read_file(path_));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> tree_changes(const std::map<std::string, std::string>& before,
                                      const std::map<std::string, std::string>& after) {
  // Keyed by path, so that additions from the second loop fall between the removals and changes of
  // the first: "-a", "+b", "~c". Sorting the finished texts would group them by sign instead.
  std::map<std::string, std::string> changes;
  for (const auto& [path, what] : before) {
    auto it = after.find(path);
    if (it == after.end())
      changes[path] = "-" + path;
    else if (it->second != what)
      changes[path] = "~" + path;
  }
  for (const auto& [path, what] : after)
    if (before.find(path) == before.end()) changes[path] = "+" + path;
  std::vector<std::string> out;
  for (const auto& [path, change] : changes) out.push_back(change);
  return out;
}
