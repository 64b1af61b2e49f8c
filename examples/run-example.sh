#!/usr/bin/env bash
# The complete example: a refinement of fcc copper against a spectrum whose answer is known.
#
# 1. known/: the FEFF stand-in computes the exact EXAFS of one disordered 3x3x3 copper model (known.dat:
#    every atom displaced at random, up to 0.15 A; stage 12 sends every path member through FEFF and
#    writes that exact chi(k) to precise_EXAFS.dat). This is the "experimental" spectrum.
# 2. refined/: talq refines a new population of 16 models against it (copper.dat), with the stand-in in
#    FEFF's place.
# 3. The summary compares the best residual before and after, and the refined first-shell distance,
#    its spread and the copper mean-square displacement with those of the known model.
#
# Everything is written under build-example/run/ (about 50 MB); the example takes about 3 minutes of CPU
# time (see the README for measured times and how to remove the FEFF folders).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cmake -S "$root" -B "$root/build-example" -DCMAKE_BUILD_TYPE=Release -DTALQ_TESTS=OFF >/dev/null
cmake --build "$root/build-example" -j"$(nproc)" --target talq feff_standin
talq="$root/build-example/talq"
standin="$root/build-example/tools/feff_standin/feff_standin"
run="$root/build-example/run"
rm -rf "$run"
mkdir -p "$run/known" "$run/refined"

echo "=== 1. the known model and its exact spectrum (build-example/run/known) ==="
cp "$root/examples/copper/cu.p1" "$root/examples/copper/known.dat" "$run/known/"
cp "$standin" "$run/known/feff85L"
awk 'BEGIN { for (i = 1; i <= 400; ++i) printf "%.2f 0\n", 0.05 * i }' > "$run/known/zero.dat"
(cd "$run/known" && "$talq" known.dat > known.log)
awk '{ print $1, $2 }' "$run/known/precise_EXAFS.dat" > "$run/refined/cu_exp.dat"
echo "    exact chi(k) of the known model written to build-example/run/refined/cu_exp.dat"

echo "=== 2. the refinement (build-example/run/refined) ==="
cp "$root/examples/copper/cu.p1" "$root/examples/copper/copper.dat" "$run/refined/"
cp "$standin" "$run/refined/feff85L"
(cd "$run/refined" && "$talq" copper.dat | tee refined.log)

# The first path of the structure report is the first shell: its mean leg and the spread of the leg
# (MAD-based variance, A^2); the MSD block gives <u^2> of copper.
first_shell() { awk '/index, nleg, degeneracy/ { path = $1 } path == 1 && $NF ~ /^[0-9.]+$/ && NF >= 9 { print $(NF-3), $(NF-1); exit }' "$1"; }
msd() { awk '/MSD <u\^2>/ { found = 1 } found && $1 == "Cu" { print $2; exit }' "$1"; }
read -r known_r known_s2 < <(first_shell "$run/known/known.log")
read -r refined_r refined_s2 < <(first_shell "$run/refined/refined.log")
start_residual=$(awk 'NR == 2 { print $2 }' "$run/refined/output.dat")
final_residual=$(awk 'END { print $2 }' "$run/refined/output.dat")

echo
echo "=== 3. summary ==="
echo "    best residual of the population: $start_residual at the start, $final_residual at the end"
printf "    %-36s %12s %12s\n" "" "known" "refined"
printf "    %-36s %12s %12s\n" "first-shell distance (A)" "$known_r" "$refined_r"
printf "    %-36s %12s %12s\n" "first-shell MAD[rleg] (A^2)" "$known_s2" "$refined_s2"
printf "    %-36s %12s %12s\n" "Cu <u^2> (A^2)" "$(msd "$run/known/known.log")" "$(msd "$run/refined/refined.log")"
