#!/bin/sh
# The box convergence study (docs/models.md, "Convergence in a box"): the example's physics in a box
# of 79.2 W0 to t = 192 at three grids (dt/dx^2 = 0.075, at dx 0.6 0.074 for a whole number of steps)
# and at dx 0.8 with dt halved; each run resumes from its checkpoint if stopped.
#   docs/box-convergence/run-all.sh WORK_DIR      (DENDRITE names the program; default: dendrite)
set -e
example="$(cd "$(dirname "$0")/../../examples/dendrite3d" && pwd)/run.toml"
program="${DENDRITE:-dendrite}"
mkdir -p "$1" && cd "$1"
for case in "0.8 0.048 100" "0.8 0.024 100" "0.6 0.02666666666666667 133" "0.4 0.012 199"; do
  set -- $case
  dir="dx$1_dt$2"
  mkdir -p "$dir"
  sed -e "s/^nx = .*/nx = $3/; s/^ny = .*/ny = $3/; s/^nz = .*/nz = $3/; s/^dx = .*/dx = $1/; s/^dt = .*/dt = $2/" \
      -e "s/^t_end = .*/t_end = 192.0/; s/^output_interval = .*/output_interval = 192.0/" "$example" > "$dir/run.toml"
  [ -f "$dir/done" ] && continue
  (cd "$dir" && { "$program" --checkpoint-every 10m --resume > /dev/null 2>&1 || "$program" --checkpoint-every 10m > /dev/null; } && touch done)
done
