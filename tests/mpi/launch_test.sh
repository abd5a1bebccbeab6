#!/bin/bash
# The program started by mpirun (tests/mpirun.sh): on one process it writes
# a plain run's files; on two, the specified model says in one line that it
# runs on one process, exit 2, and the directory stays as it was. Without a launcher the program does
# not link MPI.
#   tests/mpi/launch_test.sh PROGRAM EXAMPLE_INPUT
set -eu
program="$1"
example="$2"
here="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "launch_test: $*" >&2; exit 1; }

if ldd "$program" | grep -q mpi; then fail "$program links MPI"; fi

mkdir "$work/input"
cp "$example" "$work/input/input"
(cd "$work/input" && "$program" --set nx=40 --set ny=40 --set tmax=200 --set file_skip=100 --write-input)

# The specified model on two processes: refused, one line of the
# program's, nothing written.
dir="$work/two-specified"
cp -r "$work/input" "$dir"
status=0
(cd "$dir" && "$here/mpirun.sh" 2 "$program" > "$work/out" 2> "$work/err") || status=$?
[ "$status" = 2 ] || fail "the specified model on two processes: exit status $status"
first="$(head -n 1 "$work/err")"
want="dendrite: the specified model runs on one process (its sweeps update the cells in place, in order), not on 2"
[ "$first" = "$want" ] || fail "the specified model on two processes: said: $first"
[ "$(grep -c '^dendrite:' "$work/err")" = 1 ] || fail "the specified model on two processes: more than one line"
[ "$(ls "$dir")" = input ] || fail "the specified model on two processes: wrote $(ls "$dir" | tr '\n' ' ')"

# Anything but a run, on two processes: done once.
printed="$(cd "$work/input" && "$here/mpirun.sh" 2 "$program" --print-parameters 2> /dev/null)"
[ "$(printf '%s\n' "$printed" | grep -c '"dx"')" = 1 ] || fail "--print-parameters on two processes printed $printed"

# One process under the launcher: a plain run's files and output.
cp -r "$work/input" "$work/launched"
cp -r "$work/input" "$work/plain"
(cd "$work/launched" && "$here/mpirun.sh" 1 "$program" > stdout 2> /dev/null) || fail "one process: exit status $?"
(cd "$work/plain" && "$program" > stdout 2> /dev/null)
diff -r "$work/launched" "$work/plain" > /dev/null || fail "one process under mpirun wrote other files than a plain run"
echo "launch_test: passed"
