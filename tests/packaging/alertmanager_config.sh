#!/usr/bin/env bash
# The shipped Alertmanager configuration: amtool accepts it.
# Usage: alertmanager_config.sh <packaging/prometheus directory>
set -euo pipefail
dir=$1
if ! command -v amtool >/dev/null; then
  echo "SKIP: amtool missing (package prometheus-alertmanager; scripts/install-deps installs it)"
  exit 77
fi
amtool check-config "$dir/pelld.alertmanager.yml"
