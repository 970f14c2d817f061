#!/usr/bin/env bash
# Every page in the man directory is clean under mandoc's linter at warning level; a page
# added later is covered without a change here.
set -euo pipefail
man_dir=$1

shopt -s nullglob
pages=("$man_dir"/*.[1-9])
if [ ${#pages[@]} -eq 0 ]; then
  echo "no man pages in $man_dir" >&2
  exit 1
fi

status=0
for page in "${pages[@]}"; do
  # Style notes (manuals not installed here, an outdated mandoc.db) are not faults.
  if ! out=$(mandoc -T lint -W warning "$page" 2>&1) || grep -q -E 'WARNING|ERROR|UNSUPP|BADARG' <<<"$out"; then
    echo "$page:" >&2
    echo "$out" >&2
    status=1
  else
    echo "$page: clean"
  fi
done
exit $status
