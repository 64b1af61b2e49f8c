#!/usr/bin/env bash
# Long check: small refinements (FEFF stand-in) are stopped at random moments, with SIGKILL or with
# SIGTERM, then resumed from their newest checkpoint's restart file, stopped again at random, and so on
# until they end. Each round checks that the files rewritten whole (spectra, transforms, snapshots) are
# never cut, that a SIGTERM ends the run with code 143 after its final files, that every resume starts,
# and that the finished round's histories, restart files (but for the thread-count line), cluster file
# and final files are byte for byte those of the run that was never stopped. The rounds go through four
# refinements in turn, each stopped at random moments of the time it takes: one that ends at Stop_after; one without Stop_after that runs past Froze_in until
# a period does not lower the best residual (steps of up to 0.3 A soon find no better place); one of three-leg paths whose clustering checks split clusters; one with
# -skipcheck whose checkpoints do not fall on the full passes. Takes about a minute per 6 rounds.
#
# Usage: bench/kill_and_resume.sh [build folder] [rounds] [random seed]
#   bench/kill_and_resume.sh build 20
set -euo pipefail
cd "$(dirname "$0")/.."

build=$(realpath "${1:-build}")
rounds=${2:-8}
RANDOM=${3:-$$}
talq="$build/talq"
feff="$build/tools/feff_standin/feff_standin"
[[ -x "$talq" && -x "$feff" ]] || { echo "build $build first (talq and the FEFF stand-in)"; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/talq-kill-XXXXXX")
trap 'rm -rf "$work"' EXIT

inputs="$work/inputs"
mkdir -p "$inputs"
printf 'Cu\n1\n3.61 0 0\n0 3.61 0\n0 0 3.61\nCu\n4\nDirect\n0 0 0 Cu\n0.5 0.5 0 Cu\n0.5 0 0.5 Cu\n0 0.5 0.5 Cu\n' \
    > "$inputs/cu.p1"
awk 'BEGIN { for (i = 1; i <= 300; ++i) printf "%.17g %.17g\n", 0.05 * i, 0.3 * sin(0.256 * i) * exp(-0.002 * i * i) }' \
    > "$inputs/exp.dat"
cp "$feff" "$inputs/feff85L.exe"
common='File_with_structure cu.p1
File_with_experimental_EXAFS_signal exp.dat
Columns_in_input 2
Column_for_k 1
Column_for_chi 2
Edge Cu
Supercell 2x2x2
k_min 2
k_max 12
Number_of_states 4
Move_type one
Maximal_displacement 2
Number_of_threads 2'

# name | parameters beyond the common ones | flags
configurations=(
    "stop_after|N_legs 2;R_max_for_FEFF 3.0;Maximal_step_length 0.02;Stop_after 60;time1 3;time2 4;adjust_step 1|"
    "froze_in|N_legs 2;R_max_for_FEFF 3.0;Maximal_step_length 0.3;Froze_in 30;time1 2;time2 10|"
    "splits|N_legs 3;R_max_for_FEFF 4.0;Maximal_step_length 0.02;Clustering_precision 0.0001;Stop_after 30;time1 5;time2 10|"
    "skipcheck|N_legs 2;R_max_for_FEFF 3.0;Maximal_step_length 0.02;Stop_after 40;time1 1;time2 3;Update_basis_every_... 2|-skipcheck"
)

whole="EXAFS.dat ft.dat bft.dat wt.dat final.xyz final_no_PBC.xyz rdf.dat"

# Every file of the run folder but the consoles, the lock and the FEFF folders; restart files without
# their thread-count line.
compared_files() { ls | grep -Ev '^(console.*|talq.lock|feff_.*|feff85L.exe|feff_win.exe|input.dat)$'; }
same_file() {
    if [[ $1 =~ ^restart[0-9]+$ ]]; then
        cmp -s <(grep -v Number_of_threads "$1") <(grep -v Number_of_threads "$2")
    else
        cmp -s "$1" "$2"
    fi
}

declare -a milliseconds
for c in "${!configurations[@]}"; do
    IFS='|' read -r name extra flags <<< "${configurations[$c]}"
    mkdir -p "$work/$name"
    cp -r "$inputs" "$work/$name/inputs"
    { echo BEGIN; echo "$common"; tr ';' '\n' <<< "$extra"; echo; echo END; } > "$work/$name/inputs/input.dat"
    reference="$work/$name/reference"
    cp -r "$work/$name/inputs" "$reference"
    start=$(date +%s%N)
    # shellcheck disable=SC2086
    (cd "$reference" && "$talq" input.dat $flags > console.txt) || { echo "$name: the reference run failed"; exit 1; }
    milliseconds[$c]=$((($(date +%s%N) - start) / 1000000))
    echo "$name: reference run of $(grep -c . "$reference/output.dat") history rows in ${milliseconds[$c]} ms"
done

# Whole: empty (as stage 10 leaves the files it starts), or ending with a line end, every line with as many
# fields as the first, an xyz file with as many atom lines as it announces, an RDF file with its block end.
is_whole() {
    [[ -s $1 ]] || return 0
    [[ $(tail -c 1 "$1" | od -An -c | tr -d ' ') == '\n' ]] || return 1
    case $1 in
        *.xyz) awk 'NR == 1 { n = $1 } END { exit !(NR == n + 2) }' "$1" ;;
        rdf.dat) [[ $(tail -n 1 "$1") == '#################################################' ]] ;;
        *) awk 'NR == 1 { n = NF } NF != n { bad = 1 } END { exit bad }' "$1" ;;
    esac
}

# The newest restart file of a checkpoint (iteration 0 or a multiple of time2): the file a stopped run
# continues from as if it had never stopped. (A stop by signal writes one of its last iteration too; a run
# goes on from it with tables made afresh, equal to the run's in all but their last bits.)
newest_checkpoint() {
    local time2=$1
    ls | grep -E '^restart[0-9]+$' | sed 's/^restart//' | awk -v t="$time2" '$1 % t == 0' | sort -n | tail -1
}

failed=0
kills=0
terms=0
for ((round = 1; round <= rounds; ++round)); do
    c=$(((round - 1) % ${#configurations[@]}))
    IFS='|' read -r name extra flags <<< "${configurations[$c]}"
    time2=$(tr ';' '\n' <<< "$extra" | awk '$1 == "time2" { print $2 }')
    reference="$work/$name/reference"
    folder="$work/round$round"
    cp -r "$work/$name/inputs" "$folder"
    cd "$folder"
    resumes=0
    arguments=(input.dat)
    while :; do
        # shellcheck disable=SC2086
        "$talq" "${arguments[@]}" $flags > "console$resumes.txt" &
        pid=$!
        # Most attempts are stopped at a random moment of the time the whole run takes, one in three of them
        # by SIGTERM; one in four may run to its end.
        signal=
        if ((RANDOM % 4 != 0)); then
            pause=$(((RANDOM * 32768 + RANDOM) % milliseconds[c]))
            sleep "$((pause / 1000)).$(printf '%03d' $((pause % 1000)))"
            signal=KILL
            ((RANDOM % 3 == 0)) && signal=TERM
            if kill -"$signal" "$pid" 2> /dev/null; then
                [[ $signal == KILL ]] && ((++kills)) || ((++terms))
            else
                signal=
            fi
        fi
        code=0
        { wait "$pid"; } 2> /dev/null || code=$?
        if ((code == 0)); then
            # A SIGTERM that came as the run ended leaves it ended.
            break
        fi
        if [[ $signal == KILL && $code != 137 || $signal == TERM && $code != 143 || -z $signal ]]; then
            echo "round $round ($name): run ${arguments[*]} ended with code $code after signal ${signal:-none}"
            tail -3 "console$resumes.txt"; failed=1; break
        fi
        for f in $whole; do
            if [[ -e $f ]] && ! is_whole "$f"; then echo "round $round ($name): $f is cut after SIG$signal"; failed=1; fi
        done
        if [[ $signal == TERM ]] && grep -q '13: MAIN LOOP' "console$resumes.txt" && ! grep -q '14: FINALIZING' "console$resumes.txt"; then
            echo "round $round ($name): a SIGTERM in the main loop did not finalize"; failed=1
        fi
        n=$(newest_checkpoint "$time2")
        if [[ -z $n ]]; then arguments=(input.dat); else arguments=("restart$n" -restart); fi
        ((++resumes))
    done
    for f in $(cd "$reference" && compared_files); do
        if [[ ! -e $f ]] || ! same_file "$f" "$reference/$f"; then
            echo "round $round ($name): $f differs from the run that was never stopped"; failed=1
        fi
    done
    echo "round $round ($name): $resumes resumes"
    cd "$work"
    ((failed)) || rm -rf "$folder"
done
echo "$rounds rounds, $kills SIGKILLs, $terms SIGTERMs: $([[ $failed == 0 ]] && echo passed || echo FAILED)"
exit "$failed"
