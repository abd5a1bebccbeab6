#!/usr/bin/env bash
# Runs the program on a pinned case in a fresh directory and checks the
# SHA-256 digest of every file it leaves, its standard output and its standard
# error included, against the digests recorded in the case's SHA256SUMS. The
# case's "options" file holds the program's options, one per line.
#
#   tests/golden_digests.sh PROGRAM CASE_DIR
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 PROGRAM CASE_DIR" >&2; exit 2; }
program=$(realpath "$1")
case_dir=$(cd "$2" && pwd)

run=$(mktemp -d "${TMPDIR:-/tmp}/dendrite-golden-XXXXXX")
trap 'rm -rf "$run"' EXIT
cp "$case_dir/input" "$run/input"
mapfile -t options < "$case_dir/options"
(cd "$run" && "$program" "${options[@]}" > stdout 2> stderr)

cd "$run"
sha256sum --check --quiet "$case_dir/SHA256SUMS"
expected=$(awk '{print $2}' "$case_dir/SHA256SUMS" | sort)
left=$(ls | grep -vx input | sort)
if [ "$left" != "$expected" ]; then
  echo "the run left other files than the pinned ones:" >&2
  diff <(echo "$expected") <(echo "$left") >&2 || true
  exit 1
fi
echo "$(wc -l < "$case_dir/SHA256SUMS") files identical to the pinned digests"
