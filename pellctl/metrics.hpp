#pragma once

// The store in the Prometheus text exposition format, for node_exporter's
// textfile collector.

#include <string>

#include "model.hpp"

namespace pellctl {

std::string metrics_text(const Store& store, const Context& context, size_t problems);

// Writes `text` to `path` through a temporary file in the same directory
// and a rename, so that a collector never reads half a file. False with the
// reason in `error`; no temporary file is left behind.
bool write_atomically(const std::string& path, const std::string& text, std::string& error);

}  // namespace pellctl
