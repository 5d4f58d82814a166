#!/usr/bin/env bash
# exports_test.sh LIBRARY HEADER: the library exports exactly the functions
# that the header declares with VAR_API, and nothing else.
set -euo pipefail
library=$1
header=$2

declared=$(grep -oE 'VAR_API [^(]*[ *]([a-z_]+)\(' "$header" | sed -E 's/.*[ *]([a-z_]+)\($/\1/' | sort)
exported=$(nm -D --defined-only "$library" | awk '$2 ~ /^[TW]$/ { print $3 }' | sort)
others=$(nm -D --defined-only "$library" | awk '$2 !~ /^[TW]$/ { print $3 }' | sort)

if [ "$declared" != "$exported" ] || [ -n "$others" ]; then
  echo "declared and exported differ:"
  diff <(echo "$declared") <(echo "$exported") || true
  [ -n "$others" ] && echo "other exported symbols: $others"
  exit 1
fi
echo "exports_test: $(echo "$declared" | wc -l) functions, exactly as declared"
