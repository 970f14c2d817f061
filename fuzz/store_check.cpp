/*
 * Checks the store after an input and turns a problem the harness does not allow, or an object
 * still busy, into an abort, reading through the seeded copy when the store is layered.
 */
#include "store_check.hpp"

#include <cstdio>
#include <cstdlib>

#include "check.hpp"
#include "config.hpp"
#include "seeded_read.hpp"
#include "store_reader.hpp"

namespace fuzz {

// The seeded store is read once, here, so layered() must have its final answer by now. `store` is
// kept by reference and must outlive this object.
StoreCheck::StoreCheck(const ScratchStore& store, std::set<std::string> local_nodes,
                       std::function<bool(const std::string& problem)> allowed)
    : store_(store), local_nodes_(std::move(local_nodes)), allowed_(std::move(allowed)) {
  if (store_.layered()) seeded_ = pellctl::read_store(store_.seeded());
}

void StoreCheck::run() {
  // Made anew for each run: what it remembers about directories holds for one input only.
  const ScratchStore::Changes changes(store_);
  const auto unchanged = [&changes](const std::string& path) { return changes.unchanged(path); };
  const pellctl::Store store = store_.layered()
                                   ? read_over_seeded(cfg_work_directory, seeded_, unchanged)
                                   : pellctl::read_store(cfg_work_directory);
  const pellctl::CheckResult result = pellctl::check_store(store, local_nodes_);
  // PELLD_FUZZ_CHECK_REPORT=1 lists the problems not allowed and goes on.
  const char* report = getenv("PELLD_FUZZ_CHECK_REPORT");
  const bool keep_going = report != nullptr && *report == '1';
  for (const std::string& problem : result.problems) {
    if (allowed_(problem)) continue;
    fprintf(stderr, "==%s== store check: %s\n", keep_going ? "check" : "fuzz", problem.c_str());
    if (!keep_going) abort();
  }
  // Busy objects abort in report mode too.
  if (result.busy != 0) {
    fprintf(stderr, "==fuzz== store check: %zu objects busy after the input\n", result.busy);
    abort();
  }
}

}  // namespace fuzz
