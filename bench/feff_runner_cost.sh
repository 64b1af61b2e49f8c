#!/usr/bin/env bash
# Cost of one FEFF 8.5L run through tools/feff8l-runner, as talq makes them: a potentials run (all
# CONTROL flags on) once, then path runs (CONTROL 0 0 0 0 1 1, chipNNNN.dat for every path) of
# 1, 10, 100 ... path blocks on those potentials. Prints the median wall and CPU time (user + system
# of the runner and the modules it starts) per path run, measured with bash's time to the millisecond;
# the potentials run is timed once.
#
#   FEFF8L_BIN=/opt/feff85l/bin bench/feff_runner_cost.sh [runs] [blocks ...]
#
# RUNNER names another runner to measure (default: this checkout's tools/feff8l-runner). Without
# FEFF8L_BIN the script says so and exits 0, as there is nothing to measure.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runner="${RUNNER:-$root/tools/feff8l-runner}"
runs="${1:-20}"
shift || true
blocks=("$@")
[[ ${#blocks[@]} -gt 0 ]] || blocks=(1 10 100)

if [[ -z ${FEFF8L_BIN:-} ]]; then
    echo "FEFF8L_BIN is not set: no FEFF 8.5L modules to measure, skipped"
    exit 0
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/feff_runner_cost.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# feff.inp in talq's layout for an fcc Cu cluster (a = 3.61 A, atoms within 6 A of the absorber).
write_input() {
    local control=$1 print=$2
    printf ' TITLE   runner_cost\n EDGE      K\n S02       1.0\n'
    printf ' CONTROL   %s\n PRINT     %s\n' "$control" "$print"
    printf ' SCF       4.0   0      30     0.1     1\n EXCHANGE  0      0   0\n EXAFS 20.0\n'
    printf ' RPATH    4.0\n NLEGS    2\n CRITERIA  0.0  0.0\n POTENTIALS\n'
    printf '       0   29    Cu     -1      -1       0\n       1   29    Cu     -1      -1       1\n ATOMS\n'
    awk 'BEGIN {
        a = 3.61; split("0 0 0 0.5 0.5 0 0.5 0 0.5 0 0.5 0.5", basis, " ")
        printf "%.6f %.6f %.6f 0 Cu\n", 0, 0, 0
        for (i = -2; i <= 2; ++i) for (j = -2; j <= 2; ++j) for (k = -2; k <= 2; ++k) for (b = 0; b < 4; ++b) {
            x = a * (i + basis[3 * b + 1]); y = a * (j + basis[3 * b + 2]); z = a * (k + basis[3 * b + 3])
            r2 = x * x + y * y + z * z
            if (r2 > 0 && r2 <= 36) printf "%.6f %.6f %.6f 1 Cu\n", x, y, z
        }
    }'
    printf ' END\n'
}

# Median of the numbers on standard input.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

# Runs the runner in the folder: $2 untimed runs, then $3 timed ones; prints median wall and CPU.
measure() {
    local folder=$1 warmup=$2 count=$3 times="$work/times" i TIMEFORMAT='%3R %3U %3S'
    : >"$times"
    for ((i = 0; i < warmup + count; ++i)); do
        if ((i < warmup)); then
            (cd "$folder" && "$runner" >/dev/null 2>&1)
        else
            { time (cd "$folder" && "$runner" >/dev/null 2>&1); } 2>>"$times"
        fi || { echo "the runner failed in $folder:" >&2; cat "$folder/feff8l-runner.log" >&2; exit 1; }
    done
    printf '%10.3f %10.3f\n' "$(awk '{ print $1 }' "$times" | median)" "$(awk '{ print $2 + $3 }' "$times" | median)"
}

pot="$work/potentials"
mkdir -p "$pot"
write_input "1      1     1     1     1      1" "1      0     0     0     0      0" >"$pot/feff.inp"
printf '%12s %10s %10s\n' "" "wall s" "CPU s"
printf '%12s ' potentials
measure "$pot" 0 1

# The first path block of the potentials run's paths.dat, repeated with talq's indices.
header=$(sed -n '1,2p' "$pot/paths.dat")
block=$(awk 'NR >= 3 && NR <= 6' "$pot/paths.dat")
echo "path runs (CONTROL 0 0 0 0 1 1), median of $runs runs after one untimed, by path blocks:"
for count in "${blocks[@]}"; do
    folder="$work/paths_$count"
    mkdir -p "$folder"
    cp "$pot/pot.pad" "$pot/phase.pad" "$pot/xsect.json" "$folder/"
    write_input "0      0     0     0     1      1" "1      0     0     0     0      2" >"$folder/feff.inp"
    {
        printf '%s\n' "$header"
        for ((i = 1; i <= count; ++i)); do
            printf '%s\n' "$block" | awk -v i="$i" 'NR == 1 { $1 = "    " i; $3 = "1.000000" } { print }'
        done
    } >"$folder/paths.dat"
    printf '%12s ' "$count"
    measure "$folder" 1 "$runs"
    [[ -f $folder/chip$(printf '%04d' "$count").dat ]] || { echo "no chip file for path $count" >&2; exit 1; }
done
