#pragma once

// A small, healthy store for pellctl's tests, written by the store writer
// stand-in and completed with the links only the daemon makes:
//   node A: local (listed in the local nodes file), in datastore D
//   node B: mirrored from 10.0.0.2, pinged just now, in datastore D
//   datastore D: members A and B, vdisk V
//   vdisk V: members A and B, a record of each with a frontend, linked to D,
//            snapshot S
//   vdisk S: a snapshot of V with A's record
// Header only: it runs the binary named by PELLCTL_BIN of the test.

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "process.hpp"
#include "seed_store.hpp"
#include "store_fixture.hpp"
#include "temp_dir.hpp"

class PellctlStore : public StoreTest {
 protected:
  PellctlStore() : A(node_text(1)), B(node_text(2)), D(ds_uuid(1)), V(vdisk_uuid(1)), S(vdisk_uuid(2)) {
    now = time(nullptr);
    write_file(config(), "work_directory = " + work() + "\nlocal_nodes = " + (tmp_ / "local_nodes") +
                             "\nheartbeat_interval = 30\n");
    write_file(tmp_ / "local_nodes", A + "\n");
  }

  void SetUp() override {
    ASSERT_NO_THROW(seed());
  }

  void seed() {
    storeseed(work(), "node " + A + " --datastore " + D + " --vendor VELMORA");
    storeseed(work(), "node " + B + " --datastore " + D + " --ipaddr 10.0.0.2 --lastping " +
                          std::to_string(now));
    storeseed(work(), "datastore " + D + " --member " + A + " --member " + B + " --name pool");
    storeseed(work(), "vdisk " + V + " --node " + A + " --member " + A + " --member " + B +
                          " --frontend 10.0.0.1 --name data --sectors 2048"
                          " --membership_gen_count 3 --seqno 5 --status 1");
    storeseed(work(), "vdisk " + V + " --node " + B + " --frontend 10.0.0.2"
                          " --membership_gen_count 3 --seqno 6");
    storeseed(work(), "vdisk " + S + " --node " + A + " --snapshot-of " + V + " --name snap");
    link("../../Datastore/" + D, "VDisk/" + V + "/datastore");
    link("../../../VDisk/" + V, "Datastore/" + D + "/vdisks/" + V);
    link("../../../VDisk/" + S, "VDisk/" + V + "/snapshots/" + S);
  }

  std::string config() const { return tmp_ / "pellctl.conf"; }
  std::string path(const std::string& rel) const { return work() + "/" + rel; }
  void link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(symlink(target.c_str(), path(rel).c_str()), 0) << rel;
  }

  // pellctl -C <this store's configuration> ARGS...
  RunResult pellctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {PELLCTL_BIN, "-C", config()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv);
  }

  time_t now;
  const std::string A, B, D, V, S;
};
