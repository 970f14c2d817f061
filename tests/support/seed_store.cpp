/*
 * Runs the storeseed program to fill a store and hands out names that belong to one test process.
 * The text form of storeseed splits its arguments and calls the vector form, which turns a
 * non-zero status into an exception. TestNames builds names from the process id and an index and
 * remembers their lock paths, which held_locks checks and the destructor unlinks.
 */
#include "seed_store.hpp"

#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "process.hpp"
#include "temp_dir.hpp"

void storeseed(const std::string& work, const std::vector<std::string>& args) {
  const std::string binary = std::string(TOOLS_DIR) + "/storeseed";
  // Checked first, since a failed exec would show only as status 127.
  if (access(binary.c_str(), X_OK) != 0)
    throw std::runtime_error(binary + " is missing: build the storeseed target");
  std::vector<std::string> argv = {binary, "-w", work};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = run_program(argv, 30);
  if (r.status != 0) {
    std::string line;
    for (const std::string& a : argv) line += " " + a;
    throw std::runtime_error("storeseed failed (status " + std::to_string(r.status) + "):" + line +
                             "\n" + r.out + r.err);
  }
}

void storeseed(const std::string& work, const std::string& args,
               const std::vector<std::string>& more) {
  std::vector<std::string> argv;
  std::istringstream words(args);
  for (std::string word; words >> word;) argv.push_back(word);
  argv.insert(argv.end(), more.begin(), more.end());
  storeseed(work, argv);
}

TestNames::~TestNames() {
  for (const std::string& f : lock_files_) unlink(f.c_str());
}

void TestNames::remember(const std::string& lock_file) {
  // Asking for a name twice must not list its lock twice in held_locks.
  if (std::find(lock_files_.begin(), lock_files_.end(), lock_file) == lock_files_.end())
    lock_files_.push_back(lock_file);
}

uint32_t TestNames::node(int k) {
  if (k < 0 || k > 99) throw std::invalid_argument("name index out of range");
  // Process 1234 gets 123400 to 123499; an index above 99 would run into the range of process
  // 1235.
  uint32_t id = static_cast<uint32_t>(getpid()) * 100u + static_cast<uint32_t>(k);
  remember("/tmp/NODE-" + std::to_string(id));
  return id;
}

std::string TestNames::ds(int k) {
  if (k < 0 || k > 99) throw std::invalid_argument("name index out of range");
  // The "x" keeps process 12 with index 34 (ds12x34) apart from process 123 with index 4
  // (ds123x4).
  std::string uuid = "ds" + std::to_string(getpid()) + "x" + std::to_string(k);
  remember("/tmp/DS-" + uuid);
  return uuid;
}

std::string TestNames::vdisk(int k) {
  if (k < 0 || k > 99) throw std::invalid_argument("name index out of range");
  std::string uuid = "vd" + std::to_string(getpid()) + "x" + std::to_string(k);
  remember("/tmp/VDISK-" + uuid);
  return uuid;
}

std::vector<std::string> TestNames::held_locks() const {
  std::vector<std::string> held;
  for (const std::string& f : lock_files_)
    if (path_exists(f)) held.push_back(f);
  std::sort(held.begin(), held.end());
  return held;
}
