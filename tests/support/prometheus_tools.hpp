#pragma once

// Prometheus' own tools, for tests of the metrics files: the Python client's
// parser (python3-prometheus-client) and promtool (package prometheus).

#include <string>
#include <vector>

#include "process.hpp"

// Empty when the tool is there, else why the test must skip.
std::string prometheus_parser_missing();
std::string promtool_missing();

// The parser's reading of a file: "family NAME TYPE HELP" per family and
// "sample NAME LABELS VALUE" per sample (labels sorted, "k=v" joined by
// commas). A parse failure fails the calling test.
std::vector<std::string> prometheus_parsed(const std::string& file);

// `promtool check metrics` on a file: its status and everything it printed.
RunResult promtool_check_metrics(const std::string& file);
