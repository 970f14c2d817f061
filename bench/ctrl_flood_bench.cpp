// How long a control command waits while the loop is flooded with datagrams
// it drops: the time from connecting to the control port and asking for a
// DS_PING until that DS_PING arrives, with no flood (the floor) and under each
// kind of flood, for this build's pelld and, when given, another build's,
// alternated round by round in one run. Prints medians, 90th percentiles, how
// many commands got no answer in time, and each figure's ratio to the floor.
//
//   ctrl_flood_bench [other pelld] [rounds] [commands per round]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "ctrl_flood.hpp"

namespace {

using ctrl_flood::Flood;
using ctrl_flood::FloodedDaemon;
using ctrl_flood::Kind;
using Clock = std::chrono::steady_clock;

constexpr int kTimeoutMs = 2000;  // a command that waits longer counts as unanswered

struct Samples {
  std::vector<double> ms;
  int unanswered = 0;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// One daemon of `binary`, flooded with `kind` (none when its datagram is
// empty), answering `commands` commands one after the other.
void run_round(const std::string& binary, const Kind& kind, uint32_t node, int commands,
               Samples* out) {
  FloodedDaemon host(node, kind.auth_mode, binary);
  std::string why;
  if (!host.start(&why)) {
    fprintf(stderr, "ctrl_flood_bench: %s did not start: %s\n", binary.c_str(), why.c_str());
    exit(1);
  }
  std::unique_ptr<Flood> flood;
  if (!kind.datagram.empty()) {
    flood = std::make_unique<Flood>(kind, host.daemon().port(), std::chrono::seconds(120));
    while (flood->sent() < 20000) host.daemon().log();
  }
  for (int i = 0; i < commands; i++) {
    Clock::time_point start = Clock::now();
    if (host.ds_ping(kTimeoutMs)) {
      out->ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    } else {
      out->unanswered++;
    }
  }
  if (flood) flood->stop();
  host.daemon().stop();
}

std::string cell(const Samples& s, double floor) {
  char b[96];
  if (s.ms.empty()) {
    snprintf(b, sizeof(b), "%9s %8s %6d %8s", "-", "-", s.unanswered, "-");
  } else {
    double med = percentile(s.ms, 0.5);
    snprintf(b, sizeof(b), "%9.2f %8.2f %6d %8.1f", med, percentile(s.ms, 0.9), s.unanswered,
             floor > 0 ? med / floor : 0);
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  std::string other = argc > 1 && std::string(argv[1]) != "-" ? argv[1] : "";
  int rounds = argc > 2 ? atoi(argv[2]) : 5;
  int commands = argc > 3 ? atoi(argv[3]) : 10;
  const uint32_t node = static_cast<uint32_t>(getpid()) * 100u + 1u;

  std::vector<Kind> kinds = {{"no flood (floor)", "off", ctrl_flood::kListed, {}}};
  for (const Kind& k : ctrl_flood::kinds(node + 1)) kinds.push_back(k);
  std::vector<std::string> builds = {PELLD_BIN};
  if (!other.empty()) builds.push_back(other);

  // samples[build][kind]; the builds take turns first in each round.
  std::map<size_t, std::map<size_t, Samples>> samples;
  for (int r = 0; r < rounds; r++) {
    for (size_t k = 0; k < kinds.size(); k++) {
      for (size_t i = 0; i < builds.size(); i++) {
        size_t b = (i + static_cast<size_t>(r)) % builds.size();
        run_round(builds[b], kinds[k], node, commands, &samples[b][k]);
      }
    }
  }

  printf("control command latency under a flood of dropped datagrams: %d rounds x %d commands,"
         " %d ms counts as unanswered\n",
         rounds, commands, kTimeoutMs);
  for (size_t b = 0; b < builds.size(); b++) printf("build %zu: %s\n", b, builds[b].c_str());
  printf("%-18s", "flood");
  for (size_t b = 0; b < builds.size(); b++)
    printf(" | %9s %8s %6s %8s", ("med ms/" + std::to_string(b)).c_str(), "p90 ms", "unansw",
           "x floor");
  printf("\n");
  for (size_t k = 0; k < kinds.size(); k++) {
    printf("%-18s", kinds[k].name);
    for (size_t b = 0; b < builds.size(); b++)
      printf(" | %s", cell(samples[b][k], percentile(samples[b][0].ms, 0.5)).c_str());
    printf("\n");
  }
  return 0;
}
