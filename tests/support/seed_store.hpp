#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Runs the store writer stand-in, `storeseed -w <work> <args>...`, as the
// product's other components would write a host's own entries. Throws
// std::runtime_error with its output when it does not exit with status 0.
void storeseed(const std::string& work, const std::vector<std::string>& args);
// The same with the arguments as one text split at blanks, then `more` (for
// values that hold a blank): storeseed(w, "node 17 --vendor acme").
void storeseed(const std::string& work, const std::string& args,
               const std::vector<std::string>& more = {});

// Node ids and datastore and vdisk uuids unique to this test process, so that
// tests running in parallel never share a lock file. The lock files of every
// name handed out are removed when the object goes: a daemon killed while it
// holds a lock leaves its file behind.
class TestNames {
 public:
  TestNames() = default;
  ~TestNames();
  TestNames(const TestNames&) = delete;
  TestNames& operator=(const TestNames&) = delete;

  // Name `k` (0 to 99) of each kind.
  uint32_t node(int k);
  std::string node_text(int k) { return std::to_string(node(k)); }
  std::string ds(int k);
  std::string vdisk(int k);

  // The lock files of the names handed out that exist now, sorted.
  std::vector<std::string> held_locks() const;

 private:
  void remember(const std::string& lock_file);
  std::vector<std::string> lock_files_;
};
