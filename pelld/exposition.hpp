#pragma once

// The Prometheus text exposition format, for node_exporter's textfile
// collector: a builder of families and samples, and the atomic replacement
// of a file that the collector may read at any moment. Used by the daemon
// for its own metrics and by pellctl for the store's.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using MetricLabels = std::vector<std::pair<std::string_view, std::string_view>>;

// A label value with backslash, double quote and newline escaped.
std::string escape_label_value(std::string_view value);

class Exposition {
 public:
  // The HELP and TYPE lines; `type` is "gauge", "counter" or "histogram".
  void family(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, const MetricLabels& labels, uint64_t value);
  void sample(std::string_view name, const MetricLabels& labels, double value);
  const std::string& text() const { return text_; }

 private:
  void series(std::string_view name, const MetricLabels& labels);
  std::string text_;
};

// Writes `text` to `path` through a temporary file in the same directory
// and a rename, so that a reader never sees half a file; with `sync` the
// data reaches the disk before the rename. False with the reason in `error`;
// no temporary file is left behind.
bool write_textfile(const std::string& path, const std::string& text, bool sync,
                    std::string& error);
