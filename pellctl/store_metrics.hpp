#pragma once

// The store in the Prometheus text exposition format, for node_exporter's
// textfile collector.

#include <string>

#include "model.hpp"

namespace pellctl {

// `problems` and `busy`: what check_store found and how many objects it left
// unchecked because their lock stayed held.
std::string metrics_text(const Store& store, const Context& context, size_t problems, size_t busy);

}  // namespace pellctl
