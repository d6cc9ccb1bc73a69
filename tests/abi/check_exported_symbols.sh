#!/usr/bin/env bash
# The shared library's dynamic symbol table must hold exactly the listed tavr_ functions.
set -euo pipefail
library=$1
expected=$2
actual=$(nm -D --defined-only "$library" | awk '{print $3}' | grep -v '^$' | sort -u)
wanted=$(grep -v '^#' "$expected" | grep -v '^$' | sort -u)
if [ "$actual" != "$wanted" ]; then
  echo "exported symbols differ from $expected:"
  diff <(echo "$wanted") <(echo "$actual") || true
  exit 1
fi
echo "exports: $(echo "$actual" | wc -l) tavr_ functions"
