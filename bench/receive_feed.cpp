// Feeds two receiving daemons (two builds) the same PING rounds on loopback,
// alternating between them a quarter round at a time, and prints per round
// kind the groups applied a second, and from one traced slice per kind and
// build the system calls, the syncs and the store writes per group. Also
// times the floor: opening and reading every file an unchanged group covers,
// under the same lock files. Run by bench/receive, which starts the daemons.
//
//   receive_feed SENDERS VDISKS STEADY_ROUNDS CHANGED_ROUNDS
//                BASE_PID BASE_PORT BASE_WORK NEW_PID NEW_PORT NEW_WORK
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "wire_message.hpp"

namespace {

double now_s() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void fail(const std::string& what) {
  fprintf(stderr, "receive_feed: %s\n", what.c_str());
  exit(1);
}

// What one vdisk group of a sender says; changed groups move one of these.
struct Group {
  uint16_t count = 1;
  uint64_t seqno = 1;
  uint32_t frontend = 0x0a000001;
};

struct Daemon {
  pid_t pid;
  struct sockaddr_in addr;
  std::string work;
};

class Feed {
 public:
  Feed(int senders, int vdisks) : senders_(senders), vdisks_(vdisks) {
    so_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (so_ < 0) fail("socket");
    groups_.assign(static_cast<size_t>(senders * vdisks), Group{});
    tag_ = std::to_string(getpid() % 100000);
  }

  int senders() const { return senders_; }
  int vdisks() const { return vdisks_; }
  uint32_t node(int s) const { return 3000000u + 1000u * generation_ + static_cast<uint32_t>(s); }
  std::string vdisk_uuid(int s, int v) const {
    return "rb" + tag_ + std::to_string(generation_) + "-" + std::to_string(s) + "-" +
           std::to_string(v);
  }
  std::string ds_uuid(int s) const {
    return "rd" + tag_ + std::to_string(generation_) + "-" + std::to_string(s);
  }

  // Senders and vdisks not seen before, for another create round.
  void next_generation() {
    generation_++;
    groups_.assign(groups_.size(), Group{});
  }

  // Moves `share` (0..1) of the groups of senders [from, to): a raised
  // count, a new frontend or a seqno, in turn.
  void change(int from, int to, double share, unsigned salt) {
    for (int s = from; s < to; s++)
      for (int v = 0; v < vdisks_; v++) {
        unsigned h = (static_cast<unsigned>(s * 7919 + v * 104729) ^ (salt * 2654435761u)) % 10000;
        if (h >= share * 10000) continue;
        Group& g = groups_[static_cast<size_t>(s * vdisks_ + v)];
        switch ((s + v + salt) % 3) {
          case 0: g.count++; break;
          case 1: g.frontend++; break;
          default: g.seqno++; break;
        }
      }
  }

  WireMessage ds_ping(int s) const {
    WireMessage m(make_hdr(node(s)), DS_PING);
    m.record(make_dse(ds_uuid(s)));
    return m;
  }

  WireMessage ping(int s) const {
    WireMessage m(make_hdr(node(s)), PING);
    for (int v = 0; v < vdisks_; v++) {
      const Group& g = groups_[static_cast<size_t>(s * vdisks_ + v)];
      VDiskEntry vde = make_vde(vdisk_uuid(s, v), g.count);
      vde.seqno = g.seqno;
      m.vdisk_group(vde, {node(s), node(s) + 1000}, {g.frontend});
    }
    return m;
  }

  // A PING of a node of its own whose freespace is `mark`: once its file
  // says so, everything sent before it has been applied.
  void send_marker(const Daemon& d, uint32_t mark) {
    Hdr h = make_hdr(2999999u);
    h.revision.freespace = mark;
    WireMessage m(h, PING);
    send(d, m);
  }

  void send(const Daemon& d, const WireMessage& m) {
    const auto& bytes = m.bytes();
    if (sendto(so_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&d.addr),
               sizeof(d.addr)) != static_cast<ssize_t>(bytes.size()))
      fail("sendto");
  }

  void wait_marker(const Daemon& d, uint32_t mark) {
    const std::string path = d.work + "/Node/2999999/freespace";
    const std::string want = std::to_string(mark) + "\n";
    double give_up = now_s() + 120;
    for (;;) {
      std::ifstream f(path);
      std::stringstream ss;
      ss << f.rdbuf();
      if (ss.str() == want) return;
      if (now_s() > give_up) fail("daemon " + std::to_string(d.pid) + " did not apply a slice");
      struct timespec ts = {0, 100000};
      nanosleep(&ts, nullptr);
    }
  }

  // Sends the PINGs (or DS_PINGs) of senders [from, to) and waits until
  // they are applied; the seconds it took.
  double slice(const Daemon& d, int from, int to, bool datastores) {
    uint32_t mark = ++mark_;
    double start = now_s();
    for (int s = from; s < to; s++) {
      // A node's datastore is recorded in its node directory: a PING
      // without groups first makes that.
      if (datastores) send(d, WireMessage(make_hdr(node(s)), PING));
      send(d, datastores ? ds_ping(s) : ping(s));
    }
    send_marker(d, mark);
    wait_marker(d, mark);
    return now_s() - start;
  }

 private:
  int senders_, vdisks_;
  int so_;
  std::vector<Group> groups_;
  std::string tag_;
  uint32_t mark_ = 0;
  unsigned generation_ = 0;
};

// One traced slice: the daemon's system calls while it applies it.
struct Counts {
  double calls = 0, fsyncs = 0, store_fsyncs = 0, store_writes = 0;
};

// Whether a traced call (strace -y) works on the store below `work`. The
// path it names decides: an absolute path in its first two arguments (the
// path of open(AT_FDCWD, "/...")), else the path strace gives its first
// argument's descriptor ("5</work/VDisk/x>").
bool touches(const std::string& line, size_t paren, const std::string& work) {
  size_t first_end = line.find_first_of(",)", paren);
  size_t second = first_end == std::string::npos ? first_end : line.find('"', first_end);
  for (size_t quote : {paren + 1, second}) {
    if (quote < line.size() && line[quote] == '"' && quote + 1 < line.size() &&
        line[quote + 1] == '/' && (quote == paren + 1 || quote <= first_end + 2))
      return line.compare(quote + 1, work.size() + 1, work + "/") == 0;
  }
  const std::string first = line.substr(paren + 1, first_end - paren - 1);
  return first.find("<" + work + "/") != std::string::npos ||
         first.find("<" + work + ">") != std::string::npos;
}

// Numbers the kept traces of one run.
int traces = 0;

// Attaches strace to the daemon (not its children), runs `work`, detaches.
template <typename Fn>
Counts traced(const Daemon& d, Fn work) {
  std::string out =
      "/var/tmp/receive-feed-trace." + std::to_string(d.pid) + "." + std::to_string(traces++);
  pid_t tracer = fork();
  if (tracer == 0) {
    std::string pid = std::to_string(d.pid);
    execlp("strace", "strace", "-qq", "-y", "-o", out.c_str(), "-p", pid.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  // Attached once the daemon's status names its tracer.
  for (int i = 0; i < 5000; i++) {
    std::ifstream st("/proc/" + std::to_string(d.pid) + "/status");
    std::string line;
    bool attached = false;
    while (std::getline(st, line))
      if (line.rfind("TracerPid:", 0) == 0) attached = atoi(line.c_str() + 10) != 0;
    if (attached) break;
    usleep(1000);
  }
  usleep(200000);  // the tracer settles; the daemon is idle meanwhile
  work();
  kill(tracer, SIGINT);
  waitpid(tracer, nullptr, 0);
  Counts c;
  std::ifstream f(out);
  std::string line;
  while (std::getline(f, line)) {
    size_t paren = line.find('(');
    if (line.empty() || line[0] < 'a' || line[0] > 'z' || paren == std::string::npos) continue;
    c.calls++;
    const std::string call = line.substr(0, paren);
    const bool store = touches(line, paren, d.work);
    if (call == "fsync" || call == "fdatasync") {
      c.fsyncs++;
      if (store) c.store_fsyncs++;
    } else if (store && (call == "write" || call == "pwrite64" || call == "ftruncate" ||
                         (call == "openat" && line.find("O_TRUNC") != std::string::npos))) {
      c.store_writes++;
    }
  }
  // RECEIVE_FEED_KEEP keeps the traces, to see where the calls go.
  if (getenv("RECEIVE_FEED_KEEP") == nullptr) unlink(out.c_str());
  return c;
}

// The lock file protocol of the store's users: exclusive create, pid, sync.
void lock(const std::string& path) {
  for (;;) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0666);
    if (fd >= 0) {
      char pid[16];
      int n = snprintf(pid, sizeof(pid), "%d\n", getpid());
      if (write(fd, pid, static_cast<size_t>(n)) != n || fsync(fd) < 0)
        fail("lock " + path + ": " + strerror(errno));
      close(fd);
      return;
    }
    if (errno != EEXIST) fail("lock " + path + ": " + strerror(errno));
    usleep(1000);
  }
}

void unlock(const std::string& path) { unlink(path.c_str()); }

// Opens and reads every file of a directory (not below it).
void read_dir_files(const std::string& dir) {
  char buf[4096];
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d))
      if (e->d_type == DT_REG) names.emplace_back(e->d_name);
    closedir(d);
  }
  for (const std::string& n : names) {
    int fd = open((dir + "/" + n).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    while (read(fd, buf, sizeof(buf)) > 0) {
    }
    close(fd);
  }
}

// The floor of an unchanged slice: what its groups cover, read under the
// locks the daemon takes for them (the sender's node, each vdisk, the
// member node inside it).
double floor_slice(const Feed& feed, const std::string& work, int from, int to) {
  double start = now_s();
  for (int s = from; s < to; s++) {
    const std::string node = std::to_string(feed.node(s));
    lock("/tmp/NODE-" + node);
    read_dir_files(work + "/Node/" + node);
    unlock("/tmp/NODE-" + node);
    for (int v = 0; v < feed.vdisks(); v++) {
      const std::string uuid = feed.vdisk_uuid(s, v);
      lock("/tmp/VDISK-" + uuid);
      read_dir_files(work + "/VDisk/" + uuid);
      read_dir_files(work + "/VDisk/" + uuid + "/memberinfo/" + node);
      lock("/tmp/NODE-" + node);
      struct stat st;
      (void)lstat((work + "/Node/" + node + "/vdisks/" + uuid).c_str(), &st);
      unlock("/tmp/NODE-" + node);
      unlock("/tmp/VDISK-" + uuid);
    }
  }
  return now_s() - start;
}

Daemon daemon_arg(char** argv) {
  Daemon d;
  d.pid = atoi(argv[0]);
  d.addr = {};
  d.addr.sin_family = AF_INET;
  d.addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  d.addr.sin_port = htons(static_cast<uint16_t>(atoi(argv[1])));
  d.work = argv[2];
  return d;
}

struct Row {
  std::string name;
  std::vector<double> rate[2];  // groups a second per round, base and new
  Counts counts[2];
  double floor = 0;
};

void print(const std::vector<Row>& rows, int groups_per_round) {
  printf("%-7s %8s %8s %5s | %7s %7s | %6s %6s | %6s %6s | %6s %6s | %9s %6s\n", "round",
         "base g/s", "new g/s", "ratio", "base sc", "new sc", "base fs", "new fs", "bas sfs",
         "new sfs", "base sw", "new sw", "floor g/s", "new/fl");
  for (const Row& r : rows) {
    double b = median(r.rate[0]), n = median(r.rate[1]);
    const double g = groups_per_round / 4.0;
    printf("%-7s %8.0f %8.0f %5.2f | %7.1f %7.1f | %6.2f %6.2f | %6.2f %6.2f | %6.2f %6.2f |",
           r.name.c_str(), b, n, b > 0 ? n / b : 0, r.counts[0].calls / g, r.counts[1].calls / g,
           r.counts[0].fsyncs / g, r.counts[1].fsyncs / g, r.counts[0].store_fsyncs / g,
           r.counts[1].store_fsyncs / g, r.counts[0].store_writes / g,
           r.counts[1].store_writes / g);
    if (r.floor > 0)
      printf(" %9.0f %6.2f\n", r.floor, r.floor > 0 ? n / r.floor : 0);
    else
      printf(" %9s %6s\n", "", "");
  }
}

long vm_hwm_kib(pid_t pid) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(st, line))
    if (line.rfind("VmHWM:", 0) == 0) return atol(line.c_str() + 6);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 11) fail("usage: SENDERS VDISKS STEADY CHANGED BPID BPORT BWORK NPID NPORT NWORK");
  Feed feed(atoi(argv[1]), atoi(argv[2]));
  const int steady = atoi(argv[3]), changed = atoi(argv[4]);
  const Daemon daemons[2] = {daemon_arg(argv + 5), daemon_arg(argv + 8)};
  const int q = feed.senders() / 4;
  if (q < 1 || feed.senders() % 4 != 0) fail("SENDERS must be a multiple of 4");
  const int per_round = feed.senders() * feed.vdisks();

  std::vector<Row> rows;
  unsigned salt = 1;
  // One round: four quarter slices, each given to both builds in turn (and
  // to the floor, for steady rounds), the one that goes first rotating.
  // `share` of the groups move first.
  auto round = [&](Row& row, double share, int k, std::vector<double>* floors) {
    double t[3] = {0, 0, 0};
    const int n = floors != nullptr ? 3 : 2;
    for (int i = 0; i < 4; i++) {
      if (share > 0) feed.change(i * q, (i + 1) * q, share, salt++);
      for (int j = 0; j < n; j++) {
        int b = (i + k + j) % n;
        t[b] += b == 2 ? floor_slice(feed, daemons[1].work, i * q, (i + 1) * q)
                       : feed.slice(daemons[b], i * q, (i + 1) * q, false);
      }
    }
    for (int b = 0; b < 2; b++) row.rate[b].push_back(per_round / t[b]);
    if (floors != nullptr) floors->push_back(per_round / t[2]);
  };
  // The traced slice of a kind: the first quarter once more, moved as much.
  auto trace = [&](Row& row, double share) {
    if (share > 0) feed.change(0, q, share, salt++);
    for (int b = 0; b < 2; b++)
      row.counts[b] = traced(daemons[b], [&] { feed.slice(daemons[b], 0, q, false); });
  };

  // Create rounds, each with senders and vdisks of its own, their nodes and
  // datastores recorded first so that no group waits for its node's
  // DS_PING. The first round's first quarter is traced, its other three timed.
  Row create{"create", {}, {}, 0};
  for (int k = 0; k < steady; k++) {
    feed.next_generation();
    for (const Daemon& d : daemons) feed.slice(d, 0, feed.senders(), true);
    if (k > 0) {
      round(create, 0, k, nullptr);
      continue;
    }
    for (int b = 0; b < 2; b++)
      create.counts[b] = traced(daemons[b], [&] { feed.slice(daemons[b], 0, q, false); });
    double t[2] = {0, 0};
    for (int i = 1; i < 4; i++)
      for (int j = 0; j < 2; j++) {
        int b = (i + j) % 2;
        t[b] += feed.slice(daemons[b], i * q, (i + 1) * q, false);
      }
    for (int b = 0; b < 2; b++) create.rate[b].push_back(3 * q * feed.vdisks() / t[b]);
  }
  rows.push_back(create);

  Row st{"steady", {}, {}, 0};
  std::vector<double> floors;
  for (int k = 0; k < steady; k++) round(st, 0, k, &floors);
  trace(st, 0);
  st.floor = median(floors);
  rows.push_back(st);

  for (double share : {0.01, 0.10, 1.0}) {
    char name[16];
    snprintf(name, sizeof(name), "%g%%", share * 100);
    Row r{name, {}, {}, 0};
    for (int k = 0; k < changed; k++) round(r, share, k, nullptr);
    trace(r, share);
    rows.push_back(r);
  }
  print(rows, per_round);
  printf("groups a round %d (%d senders x %d vdisks); g/s: medians of rounds; per group of one "
         "traced quarter: sc system calls, fs fsyncs (store and lock files), sfs fsyncs in the "
         "store, sw store writes (writes, truncations, truncating opens); new/fl: new g/s over the "
         "floor's\n",
         per_round, feed.senders(), feed.vdisks());
  printf("peak memory: base %ld KiB, new %ld KiB\n", vm_hwm_kib(daemons[0].pid),
         vm_hwm_kib(daemons[1].pid));
  return 0;
}
