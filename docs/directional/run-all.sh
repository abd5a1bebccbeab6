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
cases="${*:-planar-frozen planar-constant planar-exp-u transient-frozen spectrum-v0.04 spectrum-v0.04-dx0.6 spectrum-v0.04-dx0.4 spectrum-v0.08 cells study-pulling-speed}"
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
