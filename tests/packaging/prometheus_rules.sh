#!/usr/bin/env bash
# The shipped alert rules: promtool checks them and runs their unit tests
# (every alert firing on faulty series and quiet on healthy ones).
# Usage: prometheus_rules.sh <packaging/prometheus directory>
set -euo pipefail
dir=$1
if ! command -v promtool >/dev/null; then
  echo "SKIP: promtool missing (package prometheus; scripts/install-deps installs it)"
  exit 77
fi
promtool check rules "$dir/pelld.rules.yml"
# The unit tests name the rules file relative to themselves.
cd "$dir"
promtool test rules pelld.rules.test.yml
