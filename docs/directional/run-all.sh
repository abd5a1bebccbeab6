#!/bin/sh
# The directional validation runs (docs/validation.md, "Directional solidification"): a planar front
# below V_c with each relaxation factor from the steady boundary layer, and with the frozen factor from
# a melt of c_inf (the initial transient), the Mullins-Sekerka spectra at two speeds (one on three
# grids), the example's cells and the study of the cells against the pulling speed; each resumes from
# its checkpoint if stopped.
#   docs/directional/run-all.sh WORK_DIR [CASE...]    (DENDRITE names the program; default: dendrite)
set -e
here="$(cd "$(dirname "$0")" && pwd)"
program="${DENDRITE:-dendrite}"
mkdir -p "$1" && cd "$1"
shift
cases="${*:-planar-frozen planar-constant planar-exp-u transient-frozen spectrum-v0.04 spectrum-v0.04-dx0.6 spectrum-v0.04-dx0.4 spectrum-v0.08 cells study-pulling-speed
  kinetic-constant-v0.05 kinetic-exp-u-v0.05 kinetic-frozen-v0.05 kinetic-constant-v0.1 kinetic-exp-u-v0.1
  kinetic-frozen-v0.1 kinetic-constant-v0.2 kinetic-exp-u-v0.2 kinetic-frozen-v0.2}"
examples="$here/../../examples/directional"
for name in $cases; do
  mkdir -p "$name"
  case "$name" in
    planar-*) sed -e "s/^relaxation = .*/relaxation = \"${name#planar-}\"/" "$here/planar.toml" > "$name/run.toml" ;;
    transient-*) sed -e "s/^relaxation = .*/relaxation = \"${name#transient-}\"/; s/^start = .*/start = \"melt\"/" \
                     -e "s/^t_end = .*/t_end = 600000.0/; s/^output_interval = .*/output_interval = 50000.0/" \
                     "$here/planar.toml" > "$name/run.toml" ;;
    spectrum-*) cp "$here/$name.toml" "$name/run.toml" ;;
    cells) cp "$examples/run.toml" "$name/run.toml" ;;
    kinetic-*)  # kinetic-RELAXATION-vSPEED: eight diffusion lengths ahead, six relaxation times D/(k V_p^2)
      rest="${name#kinetic-}"; relaxation="${rest%-v*}"; speed="${rest##*-v}"
      nx="$(awk -v v="$speed" 'BEGIN { printf "%d", (40 + 8 * 2.0 / v) / 0.8 + 2 }')"
      t_end="$(awk -v v="$speed" 'BEGIN { printf "%.1f", 6 * 2.0 / (0.15 * v * v) }')"
      output="$(awk -v t="$t_end" 'BEGIN { printf "%.1f", t / 4 }')"
      sed -e "s/^relaxation = .*/relaxation = \"$relaxation\"/; s/^pulling_speed = .*/pulling_speed = $speed/" \
          -e "s/^nx = .*/nx = $nx/; s/^t_end = .*/t_end = $t_end/; s/^output_interval = .*/output_interval = $output/" \
          "$here/kinetic.toml" > "$name/run.toml" ;;
    study-*)  # a study: its runs resume themselves
      cp "$examples/run.toml" "$examples/study.toml" "$name/"
      (cd "$name" && DENDRITE_EXE="$(command -v "$program")" "$here/../../tools/dendrite-sweep" run study.toml --local -j 2 > /dev/null) &&
        touch "$name/done"
      continue ;;
    *) echo "run-all.sh: no case $name" >&2; exit 2 ;;
  esac
  [ -f "$name/done" ] && continue
  (cd "$name" && { "$program" --checkpoint-every 10m --resume > /dev/null 2>&1 || "$program" --checkpoint-every 10m > /dev/null; } && touch done)
done
