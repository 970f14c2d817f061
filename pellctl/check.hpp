#pragma once

// The store doctor: every way a read store departs from its layout, one line
// per problem, "<where>: <what>". Nothing is ever repaired.

#include <set>
#include <string>
#include <vector>

#include "model.hpp"

namespace pellctl {

struct CheckResult {
  std::vector<std::string> problems;
  // Objects held by a live process and therefore not looked into.
  size_t busy = 0;
};

// `local_nodes` also get their lock files looked at, even without a
// directory in the store.
CheckResult check_store(const Store& store, const std::set<std::string>& local_nodes);

}  // namespace pellctl
