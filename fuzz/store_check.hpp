#pragma once

// After an input, the store must pass the checks `pellctl check` makes: links
// where the layout puts them, reverse links that match, attribute files in
// their format. A harness names the problems its inputs may leave.

#include <functional>
#include <set>
#include <string>

#include "model.hpp"
#include "scratch_store.hpp"

namespace fuzz {

class StoreCheck {
 public:
  // `local_nodes` get their lock files looked at, as pellctl does for them.
  StoreCheck(const ScratchStore& store, std::set<std::string> local_nodes,
             std::function<bool(const std::string& problem)> allowed);

  // Aborts (a finding) on the first problem of the store at
  // cfg_work_directory that the harness does not allow, or on an object still
  // held by a lock. On an overlay, the objects the input left alone are taken
  // from one read of the seeded store.
  void run();

 private:
  const ScratchStore& store_;
  std::set<std::string> local_nodes_;
  std::function<bool(const std::string&)> allowed_;
  pellctl::Store seeded_;
};

}  // namespace fuzz
