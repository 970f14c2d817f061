#pragma once

// The store in the Prometheus text exposition format, for node_exporter's
// textfile collector.

#include <string>

#include "model.hpp"

namespace pellctl {

std::string metrics_text(const Store& store, const Context& context, size_t problems);

}  // namespace pellctl
