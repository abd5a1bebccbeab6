#!/bin/bash
# Whole runs of boxes spread over MPI processes (tests/mpirun.sh,
# oversubscribed on the machine's cores) against the plain program without
# a launcher: every file of the run directory the same bytes.
#   tests/mpi/run_test.sh PROGRAM runs    each model on 2, 3 and 4 processes,
#                                         and a checkpoint's bytes
#   tests/mpi/run_test.sh PROGRAM stops   a stop by SIGUSR1 resumed on another
#                                         count, a killed process, refusals
set -eu
program="$(realpath "$1")"
part="$2"
here="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "run_test: $*" >&2; exit 1; }

# A box of the model (constant, exp-u or thermal) with extra keys.
run_file() {
  local model="$1" extra="$2"
  printf 'dimension = 3\nnx = 20\nny = 16\nnz = 13\ndx = 0.4\ndt = 0.004\nepsilon_4 = 0.05\nseed_radius = 2.4\n'
  printf 'snapshots = "vti"\n%b' "$extra"
  if [ "$model" = thermal ]; then
    printf 'model = "thermal"\nD = 8\nW0 = 1\ntau0 = 1\nundercooling = 0.5\nintegrals_interval = 0.04\n'
  else
    printf 'model = "quantitative"\nrelaxation = "%s"\nlambda = 3.19\nomega = 0.55\npartition = 0.15\n' "$model"
  fi
}

# A plane of the thermal model, with extra keys.
plane_run_file() {
  printf 'model = "thermal"\ndimension = 2\nnx = 50\nny = 44\ndx = 0.4\nepsilon_4 = 0.05\nseed_radius = 4\n'
  printf 'D = 8\nW0 = 1\ntau0 = 1\nundercooling = 0.5\nintegrals_interval = 0.04\n%b' "$1"
}

# A new run directory $work/NAME holding the run file (or, with a third
# word "input", the parameter file "input").
new_dir() {
  mkdir "$work/$1"
  printf '%s' "$2" > "$work/$1/${3:-run.toml}"
}

# The eleven values of a plane of 50 x 47 cells.
plane_input() {
  printf '0.4\n0.008\n%s\n%s\n50\n47\n3.19\n0.55\n0.05\n6\n0.15\n' "$1" "$2"
}

# Runs the program in $work/NAME on N processes (0: without a launcher)
# with the options; sets `status`.
run_in() {
  local name="$1" processes="$2"
  shift 2
  status=0
  if [ "$processes" = 0 ]; then
    (cd "$work/$name" && OMP_NUM_THREADS=1 "$program" "$@" > stdout 2> stderr) || status=$?
  else
    (cd "$work/$name" && "$here/mpirun.sh" "$processes" "$program" "$@" > stdout 2> stderr) || status=$?
  fi
}

# The same files with the same bytes, but those named after the first two.
same_files() {
  local a="$1" b="$2"
  shift 2
  local leave_out=()
  for name in "$@"; do leave_out+=(-x "$name"); done
  diff -r "${leave_out[@]}" "$work/$a" "$work/$b" > "$work/diff" || fail "$b differs from $a: $(head -c 400 "$work/diff")"
}

# Waits up to two minutes for a condition, polling.
wait_for() {
  for _ in $(seq 1200); do
    if eval "$1"; then return 0; fi
    sleep 0.1
  done
  return 1
}

# A run longer along the slabs' axis than one process takes: NAME FILE TEXT
# OPTIONS...
long_run() {
  local name="$1" file="$2" text="$3"
  shift 3
  for processes in 2 3; do
    new_dir "long-$name-$processes" "$text" "$file"
    run_in "long-$name-$processes" "$processes" "$@" --checkpoint-every 5
    [ "$status" = 0 ] || fail "a long $name on $processes processes: exit status $status: $(grep '^dendrite' "$work/long-$name-$processes/stderr" | head -n 2)"
  done
  same_files "long-$name-2" "long-$name-3"
  run_in "long-$name-2" 2 "$@" --resume
  grep -q "the run is complete" "$work/long-$name-2/stderr" || fail "a long $name: its resume said $(tail -n 1 "$work/long-$name-2/stderr")"
  new_dir "long-$name-plain" "$text" "$file"
  run_in "long-$name-plain" 0 "$@"
  [ "$status" = 2 ] || fail "a long $name without a launcher: exit status $status"
}

runs() {
  local cases=(
    "constant|t_end = 0.4\noutput_interval = 0.2\n"
    "exp-u|t_end = 0.4\noutput_interval = 0.2\nnoise = 0.0001\nnoise_seed = 7\n"
    "thermal|t_end = 0.4\noutput_interval = 0.2\nsnapshot_precision = \"single\"\n"
  )
  for case in "${cases[@]}"; do
    local model="${case%%|*}"
    local text
    text="$(run_file "$model" "${case#*|}")"
    new_dir "$model-plain" "$text"
    run_in "$model-plain" 0
    [ "$status" = 0 ] || fail "$model without a launcher: exit status $status"
    for processes in 2 3 4; do
      new_dir "$model-$processes" "$text"
      run_in "$model-$processes" "$processes"
      [ "$status" = 0 ] || fail "$model on $processes processes: exit status $status: $(head -n 3 "$work/$model-$processes/stderr")"
      same_files "$model-plain" "$model-$processes"
    done
  done
  # Planes: the quantitative model from "input" (text snapshots, noise
  # numbered by the plane's rows), the thermal model from a run file (three
  # U sub-steps a step, vti snapshots), slabs of rows 11 to 24 deep.
  local planes=(
    "quantitative|input|--anti-trapping --noise 0.001 --noise-seed 5 --checkpoint-every 70"
    "exp-u|input|--anti-trapping --tau-exp-u"
    "thermal|run.toml|--checkpoint-every 70"
  )
  for plane in "${planes[@]}"; do
    IFS='|' read -r name file options <<< "$plane"
    if [ "$file" = input ]; then
      text="$(plane_input 100 300)"
    else
      text="$(plane_run_file 'dt = 0.01\nt_end = 3.6\noutput_interval = 1.2\nsnapshots = "vti"\n')"
    fi
    new_dir "plane-$name-plain" "$text" "$file"
    run_in "plane-$name-plain" 0 $options
    [ "$status" = 0 ] || fail "the $name plane without a launcher: exit status $status"
    for processes in 2 3 4; do
      new_dir "plane-$name-$processes" "$text" "$file"
      run_in "plane-$name-$processes" "$processes" $options
      [ "$status" = 0 ] || fail "the $name plane on $processes processes: exit status $status: $(head -n 3 "$work/plane-$name-$processes/stderr")"
      same_files "plane-$name-plain" "plane-$name-$processes"
    done
  done
  # A directional plane whose frame moves every few steps: the record of
  # the solid it sheds put together from every slab's rows.
  text="$(printf 'model = "quantitative"\nrelaxation = "frozen"\ndimension = 2\nnx = 60\nny = 44\ndx = 0.8\n')"
  text+="$(printf '\ndt = 0.05\nt_end = 20\noutput_interval = 5\nlambda = 3.1913\npartition = 0.15\nepsilon_4 = 0.02\n')"
  text+="$(printf '\nthermal_length = 200.0\npulling_speed = 0.05\nfront_position = 12.0\nperturbation_amplitude = 1.5\n')"
  for processes in 0 2 3; do
    new_dir "directional-$processes" "$text"
    run_in "directional-$processes" "$processes" --checkpoint-every 70
    [ "$status" = 0 ] || fail "the directional plane on $processes processes: exit status $status: $(head -n 3 "$work/directional-$processes/stderr")"
  done
  [ -s "$work/directional-0/segregation" ] || fail "the directional plane's frame never moved"
  same_files directional-0 directional-2
  same_files directional-0 directional-3
  # A directional box, slabs of layers across the growth axis x: each moves its own layers.
  text="$(printf '%s' "$text" | sed 's/^dimension = 2$/dimension = 3/; s/^ny = 44$/ny = 13\nnz = 11\nsnapshots = "vti"/; s/^t_end = 20$/t_end = 12/')"
  for processes in 0 2 3; do
    new_dir "directional-box-$processes" "$text"
    run_in "directional-box-$processes" "$processes" --checkpoint-every 70
    [ "$status" = 0 ] || fail "the directional box on $processes processes: exit status $status: $(head -n 3 "$work/directional-box-$processes/stderr")"
  done
  [ -s "$work/directional-box-0/segregation" ] || fail "the directional box's frame never moved"
  same_files directional-box-0 directional-box-2
  same_files directional-box-0 directional-box-3

  # A plane that diverges (dt beyond both stability limits): on three
  # processes the same status 5, message and files, its last snapshot of NaN
  # in lines of the usual width.
  text="$(printf '0.4\n0.06\n20\n200\n50\n47\n3.19\n0.55\n0.05\n6\n0.15\n')"
  for processes in 0 3; do
    new_dir "diverging-$processes" "$text" input
    run_in "diverging-$processes" "$processes" --anti-trapping
    [ "$status" = 5 ] || fail "a diverging plane on $processes processes: exit status $status"
  done
  grep -q NaN "$work/diverging-3/out_20" || fail "the diverging plane's snapshot holds no NaN"
  [ "$(awk '{ print length($0) }' "$work/diverging-3/out_20" | sort -u)" = 47 ] ||
    fail "the diverging plane's snapshot has lines of another width than 47"
  same_files diverging-0 diverging-3 stderr  # mpirun adds its lines on a status that is not 0
  [ "$(grep '^dendrite:' "$work/diverging-3/stderr")" = "$(cat "$work/diverging-0/stderr")" ] ||
    fail "a diverging plane on three processes said another thing than on one"
  grep -q '"u_substeps": 3' <(cd "$work/plane-thermal-plain" && "$program" --describe-checkpoint) ||
    fail "the thermal plane does not take three U sub-steps a step"

  # Longer along the slabs' axis than one process takes (a box of 2100
  # layers, a plane of 8300 rows): the same files on 2 and 3 processes, a
  # checkpoint that a resume reads back (the run found complete), refused
  # without a launcher, and where a slab with its halos is still too long.
  local box plane
  box="$(run_file thermal 't_end = 0.04\noutput_interval = 0.02\n' | grep -v '^n[xyz] = ')"$'\nnx = 4\nny = 4\nnz = 2100\n'
  plane="$(printf '0.4\n0.008\n5\n10\n4\n8300\n3.19\n0.55\n0.05\n2\n0.15\n')"
  long_run box run.toml "$box"
  long_run plane input "$plane" --anti-trapping
  new_dir too-long "$(printf '%s' "$plane" | sed 's/^8300$/16370/')" input
  run_in too-long 2 --anti-trapping
  grep -qxF "dendrite: input: ny: 16370 in slabs of up to 8201 on 2 processes: more than 8190 cells a slab do not fit the grid" \
    "$work/too-long/stderr" || fail "a plane too long for its slabs: said $(grep '^dendrite' "$work/too-long/stderr")"

  # The checkpoint that process 0 writes with the others' layers.
  text="$(run_file exp-u 't_end = 0.4\noutput_interval = 0.2\nnoise = 0.0001\n')"
  new_dir checkpoint-plain "$text"
  new_dir checkpoint-3 "$text"
  run_in checkpoint-plain 0 --checkpoint-every 70
  run_in checkpoint-3 3 --checkpoint-every 70
  [ -f "$work/checkpoint-3/checkpoint" ] || fail "three processes wrote no checkpoint"
  same_files checkpoint-plain checkpoint-3
}

stops() {
  # The reference: the whole run without a launcher.
  local text
  text="$(run_file constant 't_end = 40\noutput_interval = 10\n')"
  new_dir plain "$text"
  run_in plain 0
  [ "$status" = 0 ] || fail "the reference run: exit status $status"

  # Stopped by SIGUSR1, which mpirun forwards to every process, on three
  # processes; resumed on two.
  new_dir stopped "$text"
  (cd "$work/stopped" && exec "$here/mpirun.sh" 3 "$program" > stdout 2> stderr) &
  local launcher=$!
  wait_for '[ "$(cat "$work/stopped/Int_position" 2> /dev/null | wc -l)" -ge 200 ]' ||
    fail "the run to be stopped wrote no history"
  kill -USR1 "$launcher"
  status=0
  wait "$launcher" || status=$?
  [ "$status" = 3 ] || fail "stopped on three processes: exit status $status: $(head -n 5 "$work/stopped/stderr")"
  grep -q '^dendrite: stopped by signal 10 (User defined signal 1) after step [0-9]*; checkpoint written' \
    "$work/stopped/stderr" || fail "stopped on three processes: said $(head -n 3 "$work/stopped/stderr")"
  [ "$(grep -c '^dendrite: stopped' "$work/stopped/stderr")" = 1 ] || fail "more than one process said it stopped"
  run_in stopped 2 --resume
  [ "$status" = 0 ] || fail "resumed on two processes: exit status $status: $(head -n 3 "$work/stopped/stderr")"
  same_files plain stopped checkpoint stdout stderr

  # A plane stopped on two processes, resumed on three.
  local plane
  plane="$(plane_input 10000 40000)"
  new_dir plane-plain "$plane" input
  run_in plane-plain 0 --anti-trapping
  [ "$status" = 0 ] || fail "the reference plane: exit status $status"
  new_dir plane-stopped "$plane" input
  (cd "$work/plane-stopped" && exec "$here/mpirun.sh" 2 "$program" --anti-trapping > stdout 2> stderr) &
  launcher=$!
  wait_for '[ "$(cat "$work/plane-stopped/Int_position" 2> /dev/null | wc -l)" -ge 200 ]' ||
    fail "the plane to be stopped wrote no history"
  kill -USR1 "$launcher"
  status=0
  wait "$launcher" || status=$?
  [ "$status" = 3 ] || fail "a plane stopped on two processes: exit status $status: $(head -n 5 "$work/plane-stopped/stderr")"
  run_in plane-stopped 3 --anti-trapping --resume
  [ "$status" = 0 ] || fail "a plane resumed on three processes: exit status $status: $(head -n 3 "$work/plane-stopped/stderr")"
  same_files plane-plain plane-stopped checkpoint stdout stderr

  # A process killed: the launcher ends the run, the last checkpoint stays
  # whole, and a run without a launcher goes on from it. The process is
  # halted first, so that the run cannot end before it is killed.
  new_dir killed "$text"
  (cd "$work/killed" && exec "$here/mpirun.sh" 2 "$program" --checkpoint-every 100 > stdout 2> stderr) &
  launcher=$!
  wait_for '[ -f "$work/killed/checkpoint" ]' || fail "the run to be killed wrote no checkpoint"
  local victim=""
  for pid in $(ps -o pid= --ppid "$launcher"); do
    if tr '\0' '\n' < "/proc/$pid/environ" 2> /dev/null | grep -qx 'OMPI_COMM_WORLD_RANK=1'; then victim="$pid"; fi
  done
  [ -n "$victim" ] || fail "no process of rank 1 under the launcher"
  kill -STOP "$victim"
  kill -KILL "$victim"
  wait_for '! kill -0 "$launcher" 2> /dev/null' || { kill -KILL "$launcher"; fail "the launcher did not end the run"; }
  status=0
  wait "$launcher" || status=$?
  [ "$status" != 0 ] || fail "a run with a killed process ended with status 0"
  run_in killed 0 --resume
  [ "$status" = 0 ] || fail "resumed after the kill: exit status $status: $(head -n 3 "$work/killed/stderr")"
  same_files plain killed checkpoint stdout stderr

  # Refused in one line of the program's, exit 2, nothing written: a resume
  # without a checkpoint, a box too thin for its processes, and a process
  # that cannot allocate its slab (its address space limited).
  local refusals=(
    "resume|2|--resume|nz = 13|dendrite: checkpoint: cannot open: No such file or directory (a run writes it with --checkpoint-every)"
    "thin|3||nz = 5|dendrite: run.toml: nz: 5 layers are too few for 3 processes, which hold two layers each at least"
    "memory|2||nz = 400|dendrite: process 1 of 2 cannot allocate its slab (layers 201 to 400 of 400, about 1.57 GB): out of memory"
  )
  new_dir thin-plane "$(printf '0.4\n0.008\n10\n10\n50\n9\n3.19\n0.55\n0.05\n3\n0.15\n')" input
  status=0
  (cd "$work/thin-plane" && "$here/mpirun.sh" 3 "$program" --anti-trapping > stdout 2> stderr) || status=$?
  [ "$status" = 2 ] || fail "a thin plane: exit status $status"
  grep -qxF "dendrite: input: ny: 9 rows are too few for 3 processes, which hold 4 rows each at least (a step reaches 2)" \
    "$work/thin-plane/stderr" || fail "a thin plane: said $(grep '^dendrite:' "$work/thin-plane/stderr")"
  [ "$(ls "$work/thin-plane")" = "$(printf 'input\nstderr\nstdout')" ] || fail "a thin plane: wrote files"
  for refusal in "${refusals[@]}"; do
    IFS='|' read -r name processes option extent want <<< "$refusal"
    text="$(run_file thermal 't_end = 1\noutput_interval = 1\n' | grep -v '^n[xyz] = ')"
    if [ "$name" = memory ]; then extent="$extent"$'\nnx = 400\nny = 400'; else extent="$extent"$'\nnx = 20\nny = 16'; fi
    text="$text"$'\n'"$extent"$'\n'
    new_dir "$name" "$text"
    status=0
    if [ "$name" = memory ]; then
      # Rank 1 alone is limited to 1 GB of address space.
      (cd "$work/$name" && "$here/mpirun.sh" 2 bash -c \
        'if [ "$OMPI_COMM_WORLD_RANK" = 1 ]; then ulimit -v 1000000; fi; exec "$0"' "$program" \
        > stdout 2> stderr) || status=$?
    else
      (cd "$work/$name" && "$here/mpirun.sh" "$processes" "$program" $option > stdout 2> stderr) || status=$?
    fi
    [ "$status" = 2 ] || fail "$name: exit status $status: $(head -n 3 "$work/$name/stderr")"
    grep -qxF "$want" "$work/$name/stderr" || fail "$name: said $(grep '^dendrite:' "$work/$name/stderr")"
    [ "$(grep -c '^dendrite:' "$work/$name/stderr")" = 1 ] ||
      fail "$name: more than one line of the program's: $(grep '^dendrite:' "$work/$name/stderr")"
    [ "$(ls "$work/$name")" = "$(printf 'run.toml\nstderr\nstdout')" ] || fail "$name: wrote $(ls "$work/$name" | tr '\n' ' ')"
  done
}

"$part"
echo "run_test: $part passed"
