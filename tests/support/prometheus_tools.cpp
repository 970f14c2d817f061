/*
 * Runs the Prometheus tools as child processes and hands their output to tests. The two checks
 * return an empty string or a reason, so a test can skip before it calls a function that needs the
 * tool.
 */
#include "prometheus_tools.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

namespace {

// Debian's interpreter, where python3-prometheus-client lives.
const char* const kPython = "/usr/bin/python3";
const char* const kPromtool = "/usr/bin/promtool";

const char* const kParse = R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
for f in text_string_to_metric_families(open(sys.argv[1]).read()):
    print("family", f.name, f.type, f.documentation)
    for s in f.samples:
        labels = ",".join("%s=%s" % kv for kv in sorted(s.labels.items()))
        print("sample", s.name, labels, s.value)
)";

}  // namespace

std::string prometheus_parser_missing() {
  // One import tests interpreter and package together: a failed exec gives 127, a failed import 1.
  if (run_program({kPython, "-c", "import prometheus_client"}).status == 0) return "";
  return "needs python3-prometheus-client (scripts/install-deps installs it)";
}

std::string promtool_missing() {
  if (access(kPromtool, X_OK) == 0) return "";
  return "needs promtool (package prometheus; scripts/install-deps installs it)";
}

std::vector<std::string> prometheus_parsed(const std::string& file) {
  RunResult r = run_program({kPython, "-c", kParse, file});
  // EXPECT_EQ does not return, so lines printed before a failure are still passed on.
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The file name arrives as $1, with "sh" filling $0, so blanks or quotes in it need no escaping.
RunResult promtool_check_metrics(const std::string& file) {
  // promtool reads the exposition on standard input.
  return run_program(
      {"/bin/sh", "-c", std::string(kPromtool) + " check metrics < \"$1\"", "sh", file});
}
