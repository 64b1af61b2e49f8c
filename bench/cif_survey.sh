#!/usr/bin/env bash
# Reads every CIF file that some Debian packages ship through `talq -atoms` and compares the unit cell
# it builds with gemmi's reading of the same file (cif_survey.py beside this script).
#
# usage: bench/cif_survey.sh [--install] [TALQ [CIF...]]
#   --install  installs the packages below with apt-get first (as root); without it nothing is installed
#   TALQ       the talq binary (empty or absent: build-rel/talq, else build/talq, of this checkout)
#   CIF...     files to read instead of those the packages install
#
# Each file runs in a numbered folder of its own under $CIF_SURVEY_DIR (a new folder in /tmp when
# unset; the folders of equal files are removed), as "structure.cif" in a 1x1x1 supercell, the absorber
# being the label of its first atom site. A file is
#   equal      talq's real atoms (start.xyz) are gemmi's: per label the same count, each atom within
#              0.02 A of one of gemmi's, modulo the cell;
#   refused    talq ended with an ERROR and a non-zero exit code: not read, but not silently (when the
#              CIF reader wrote its cell before, that cell is compared too and the line says how);
#   DIFFERENT  talq ended normally with other atoms than gemmi's: silently wrong, the failure case;
#   CRASHED    talq ended otherwise (a signal, a time-out, an exit code without an ERROR): a failure too;
#   unjudged   gemmi cannot read the file, so there is nothing to compare with.
# talq reads the first data block that holds atom sites; a file with no such block, or whose block holds
# no symmetry operations, is no structure: atoms read from it are DIFFERENT. The summary line counts the verdicts; the exit code is 1 when any file is
# DIFFERENT or CRASHED.
set -u
packages=(python3-gemmi libavogadro-data gdis-data cif2hkl drawxtl)
here="$(cd "$(dirname "$0")" && pwd)"
python=/usr/bin/python3  # gemmi is a package of the system's Python

if [ "${1:-}" = "--install" ]; then
    shift
    apt-get install -y --no-install-recommends "${packages[@]}" || exit 2
fi

talq="${1:-}"
[ $# -gt 0 ] && shift
if [ -z "$talq" ]; then
    for candidate in "$here/../build-rel/talq" "$here/../build/talq"; do
        [ -x "$candidate" ] && { talq="$candidate"; break; }
    done
fi
if [ -z "$talq" ] || [ ! -x "$talq" ]; then
    echo "cif survey skipped: no talq binary (build it, or name it as the first argument)"
    exit 0
fi
talq="$(cd "$(dirname "$talq")" && pwd)/$(basename "$talq")"
if ! "$python" -c 'import gemmi' 2>/dev/null; then
    echo "cif survey skipped: gemmi is not installed (apt-get install ${packages[*]}, or run with --install)"
    exit 0
fi

files=("$@")
if [ ${#files[@]} -eq 0 ]; then
    for package in "${packages[@]:1}"; do
        dpkg -s "$package" >/dev/null 2>&1 || { echo "    package $package is not installed"; continue; }
        while IFS= read -r file; do
            [ -f "$file" ] && files+=("$file")
        done < <(dpkg -L "$package" | grep -i '\.cif$' | sort)
    done
fi
if [ ${#files[@]} -eq 0 ]; then
    echo "cif survey skipped: no CIF files (apt-get install ${packages[*]}, or run with --install)"
    exit 0
fi

if [ -n "${CIF_SURVEY_DIR:-}" ]; then
    work="$CIF_SURVEY_DIR"
    mkdir -p "$work" || exit 2
else
    work="$(mktemp -d /tmp/cif_survey.XXXXXX)" || exit 2
fi
equal=0 refused=0 different=0 crashed=0 unjudged=0 n=0
for file in "${files[@]}"; do
    n=$((n + 1))
    run="$work/$n"
    rm -rf "$run"
    mkdir -p "$run"
    cp "$file" "$run/structure.cif"
    label="$("$python" "$here/cif_survey.py" label "$run/structure.cif")"
    cat > "$run/survey.dat" <<EOF
BEGIN
Title                 survey
File_with_structure   structure.cif
Supercell             1x1x1
Edge                  $label
R_max_for_FEFF        3.0
N_legs                2
Number_of_states      2
Number_of_threads     1
END
EOF
    (cd "$run" && timeout 120 "$talq" survey.dat -atoms > console.log 2>&1)
    status=$?
    error="$(grep -m1 '^ERROR' "$run/console.log")"
    if [ $status -ne 0 ] && [ -n "$error" ] && [ $status -lt 124 ]; then
        verdict=refused detail="$error"
        # A refusal after the CIF reader wrote its cell (an unknown element, say) still shows whether
        # the file was read right.
        if [ -f "$run/temp_P1.p1" ]; then
            cell="$("$python" "$here/cif_survey.py" compare "$run/structure.cif" "$run/temp_P1.p1" 2>&1)"
            case $? in
                0) detail="$detail (the cell read is gemmi's)" ;;
                1) detail="$detail (the cell read differs from gemmi's: $cell)" ;;
            esac
        fi
    elif [ $status -ne 0 ]; then
        verdict=CRASHED detail="exit status $status without an ERROR"
    else
        detail="$("$python" "$here/cif_survey.py" compare "$run/structure.cif" "$run/start.xyz" 2>&1)"
        case $? in
            0) verdict=equal ;;
            1) verdict=DIFFERENT ;;
            *) verdict=unjudged ;;
        esac
    fi
    case $verdict in
        equal) equal=$((equal + 1)) ;;
        refused) refused=$((refused + 1)) ;;
        DIFFERENT) different=$((different + 1)) ;;
        CRASHED) crashed=$((crashed + 1)) ;;
        unjudged) unjudged=$((unjudged + 1)) ;;
    esac
    printf '%-9s %s: %s\n' "$verdict" "$file" "$detail"
    [ "$verdict" = equal ] && rm -rf "$run"
done
echo "    runs of the files not equal: $work"
echo "cif survey: $n files, $equal equal, $refused refused, $different DIFFERENT, $crashed CRASHED, $unjudged unjudged"
[ $different -eq 0 ] && [ $crashed -eq 0 ]
