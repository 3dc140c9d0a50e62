#!/usr/bin/env bash
# Fails, naming the files, when a tracked C++ file differs from what
# clang-format makes of it with the tree's .clang-format. Changes nothing;
# `clang-format -i FILE` fixes a file it names.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

# The fuzz corpora are inputs, not sources, whatever their names.
mapfile -t files < <(git ls-files -- '*.cpp' '*.h' ':!:fuzz/corpus/**')
failed=()
for f in "${files[@]}"; do
  clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || failed+=("$f")
done
if ((${#failed[@]})); then
  printf 'not formatted: %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "format: ${#files[@]} files checked"
