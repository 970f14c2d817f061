#pragma once

// A read of the store after an input that reads again only what the input
// may have changed. A store harness reads the whole store after every input,
// while an input touches one object or a few: the objects it left alone are
// taken from one read of the seeded store, made once.

#include <functional>
#include <string>

#include "model.hpp"

namespace fuzz {

// Whether nothing at or under a path relative to the work directory changed
// since the seeded store was read.
using Unchanged = std::function<bool(const std::string& relative)>;

// The store at `work` as pellctl::read_store(work) reads it, except that a
// top directory's listing ("VDisk") and each object ("VDisk/<uuid>") that
// `unchanged` calls as seeded come from `seeded`.
pellctl::Store read_over_seeded(const std::string& work, const pellctl::Store& seeded,
                                const Unchanged& unchanged);

}  // namespace fuzz
