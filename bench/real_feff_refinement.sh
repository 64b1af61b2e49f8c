#!/usr/bin/env bash
# The refinement of the README's real-data set-up (fcc copper cu.p1 in a 3x3x3 supercell, R space 1.5 to
# 5 A, k 3 to 13, R_max_for_FEFF 5.5, N_legs 3, 16 states, 100 iterations, 8 threads, a fixed MT_seed)
# end to end, twice: once with FEFF 8.5L through tools/feff8l-runner and once with the FEFF stand-in.
# A wrapper in FEFF's place logs every FEFF run (its start and end, folder, path blocks, CPU time and
# the bytes it wrote), and talq's own CPU time is read from /proc as the console reaches each stage and
# clustering check. Prints for each run: the wall time of every driver stage with its FEFF runs, blocks,
# FEFF CPU, bytes and talq's own CPU; the main loop's moves per second with and without its clustering
# checks and its CPU time per move; every clustering check; the CPU time of the whole process tree,
# FEFF's and talq's own; the bytes written. Then the ratio of the two runs' CPU time per move.
#
#   FEFF8L_BIN=/opt/feff85l/bin bench/real_feff_refinement.sh
#
# The Cu foil data of the README are not needed: the experiment is the exact chi(k) of one disordered
# copper model (examples/copper/known.dat as in step 1 of examples/run-example.sh, with FEFF 8.5L,
# R_max_for_FEFF 5.5 and N_legs 3). It is made once and kept as cu_exp.dat in the work folder, where a
# later measurement (of another talq, say) takes it up again; EXPERIMENT=file uses that file instead.
#
# TALQ names the talq to measure (default: this checkout built in Release in build-bench/), STANDIN the
# stand-in (default: the one built next to TALQ, else one built in build-bench/); WORK the work folder
# (default build-bench/real_feff); ITERATIONS (100) and THREADS (8) change Stop_after and
# Number_of_threads. The run folders are kept unless KEEP=0, their FEFF folders (large) only with
# KEEP_FEFF=1. The whole takes about 5 minutes on 8 cores. Without FEFF8L_BIN the script says so and
# exits 0, as there is nothing to measure.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

if [[ -z ${FEFF8L_BIN:-} ]]; then
    echo "FEFF8L_BIN is not set: no FEFF 8.5L modules to measure, skipped"
    exit 0
fi
export FEFF8L_BIN

die() {
    echo "real_feff_refinement: $*" >&2
    exit 1
}

iterations="${ITERATIONS:-100}"
threads="${THREADS:-8}"
[[ $iterations =~ ^[1-9][0-9]*$ ]] || die "ITERATIONS must be a positive whole number, not '$iterations'"
[[ $threads =~ ^[1-9][0-9]*$ ]] || die "THREADS must be a positive whole number, not '$threads'"
command -v python3 >/dev/null || die "python3 is needed for the analysis of the logs"
[[ -x /usr/bin/time ]] || die "/usr/bin/time (GNU time) is needed for the CPU time and outputs of the process tree"
runner="$root/tools/feff8l-runner"
[[ -x $runner ]] || die "$runner is missing or not executable"
for module in feff8l_rdinp feff8l_pot feff8l_xsph feff8l_pathfinder feff8l_genfmt feff8l_ff2x; do
    [[ -x $FEFF8L_BIN/$module ]] || die "FEFF8L_BIN=$FEFF8L_BIN holds no executable $module"
done

build="$root/build-bench"
build_targets() {
    echo "=== building $* in Release (build-bench) ==="
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTALQ_TESTS=OFF >/dev/null ||
        die "CMake could not configure $build"
    cmake --build "$build" -j"${JOBS:-$(nproc)}" --target "$@" >/dev/null || die "the build of $* failed in $build"
}
if [[ -n ${TALQ:-} ]]; then
    [[ -x $TALQ && -f $TALQ ]] || die "TALQ=$TALQ is not an executable file"
    talq="$(realpath "$TALQ")"
    standin="${STANDIN:-$(dirname "$talq")/tools/feff_standin/feff_standin}"
    if [[ -z ${STANDIN:-} && ! -x $standin ]]; then
        build_targets feff_standin
        standin="$build/tools/feff_standin/feff_standin"
    fi
else
    build_targets talq feff_standin
    talq="$build/talq"
    standin="${STANDIN:-$build/tools/feff_standin/feff_standin}"
fi
[[ -x $standin && -f $standin ]] || die "the stand-in $standin is not an executable file"
standin="$(realpath "$standin")"

work="${WORK:-$build/real_feff}"
mkdir -p "$work" || die "cannot make the work folder $work"
work="$(realpath "$work")"
echo "talq:     $talq"
echo "stand-in: $standin"
echo "FEFF:     $runner with FEFF8L_BIN=$FEFF8L_BIN"
echo "work:     $work"

# The device under the work folder, whose sectors written tell what reached the disk (not when the
# work folder is on a file system without one, such as an overlay or tmpfs).
disk_stat=""
source_device="$(df --output=source "$work" 2>/dev/null | tail -n 1 || true)"
if [[ $source_device == /dev/* ]]; then
    device_name="$(basename "$(readlink -f "$source_device")")"
    [[ -r /sys/class/block/$device_name/stat ]] && disk_stat="/sys/class/block/$device_name/stat"
fi

# The experiment: the exact chi(k) of the known model, made with FEFF 8.5L.
if [[ -n ${EXPERIMENT:-} ]]; then
    [[ -s $EXPERIMENT ]] || die "EXPERIMENT=$EXPERIMENT is not a file with data"
    experiment="$(realpath "$EXPERIMENT")"
    echo "=== the experiment: $experiment (EXPERIMENT) ==="
elif [[ -s $work/cu_exp.dat ]]; then
    experiment="$work/cu_exp.dat"
    echo "=== the experiment: $experiment, made by an earlier measurement (remove it to make it again) ==="
else
    experiment="$work/cu_exp.dat"
    known="$work/known"
    echo "=== the experiment: the exact chi(k) of a disordered copper model with FEFF 8.5L ($known) ==="
    rm -rf "$known"
    mkdir -p "$known"
    cp "$root/examples/copper/cu.p1" "$known/"
    awk -v threads="$threads" -v feff="$runner" '
        $1 == "R_max_for_FEFF" { printf "%-39s%s\n", $1, "5.5"; next }
        $1 == "N_legs" { printf "%-39s%s\n", $1, "3"; next }
        $1 == "Number_of_threads" { printf "%-39s%s\n", $1, threads; next }
        $1 == "FEFF_path" { printf "%-39s%s\n", $1, feff; next }
        { print }' "$root/examples/copper/known.dat" >"$known/known.dat"
    awk 'BEGIN { for (i = 1; i <= 400; ++i) printf "%.2f 0\n", 0.05 * i }' >"$known/zero.dat"
    started=$SECONDS
    (cd "$known" && "$talq" known.dat >known.log 2>&1) || {
        tail -n 20 "$known/known.log" >&2
        die "the run of the known model failed (console above, whole in $known/known.log)"
    }
    [[ -s $known/precise_EXAFS.dat ]] || die "the known model's run wrote no precise_EXAFS.dat ($known)"
    awk '{ print $1, $2 }' "$known/precise_EXAFS.dat" >"$experiment.partial"
    mv "$experiment.partial" "$experiment"
    echo "    written to $experiment in $((SECONDS - started)) s"
fi

# The counting wrapper that talq copies into every FEFF folder in FEFF's place. Per run it appends:
# start and end (epoch s), CPU time of the program and of the wrapper's own work (user + system, s),
# path blocks in paths.dat, bytes of the files written during the run, exit status, the length of
# talq's console when the run started (talq writes it by whole lines: this tells the stage and check of
# the run, which a clock cannot when stages take milliseconds), folder.
# File times come from the kernel's coarse clock: a file written within the stamp's tick is not
# counted, and only the runner's log (a few bytes) is written that soon.
write_wrapper() {
    local program=$1 log=$2 console=$3 wrapper=$4
    {
        echo '#!/usr/bin/env bash'
        echo 'export LC_ALL=C'
        printf 'program=%q\nlog=%q\nconsole=%q\n' "$program" "$log" "$console"
        cat <<'EOF'
: >.feffcount.stamp
offset=$(stat -c %s "$console" 2>/dev/null) || offset=-1
start=$EPOCHREALTIME
"$program" "$@"
status=$?
end=$EPOCHREALTIME
times >.feffcount.times
blocks=$(awk '/index, nleg/ { ++n } END { print n + 0 }' paths.dat 2>/dev/null) || blocks=0
bytes=$(find . -type f -newer .feffcount.stamp ! -name '.feffcount.*' -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
times >>.feffcount.times
read -r cpu overhead < <(awk '
    function seconds(v,  p) { split(v, p, "m"); return p[1] * 60 + substr(p[2], 1, length(p[2]) - 1) }
    { t[NR] = seconds($1) + seconds($2) }
    END { printf "%.3f %.3f\n", t[2], t[3] + t[4] - t[2] }' .feffcount.times)
printf '%s %s %s %s %s %s %s %s %s\n' "$start" "$end" "$cpu" "$overhead" "$blocks" "$bytes" "$status" "$offset" "$PWD" >>"$log"
exit "$status"
EOF
    } >"$wrapper"
    chmod +x "$wrapper"
}

# Runs talq under /usr/bin/time -v with the console in a file, which it reads every 0.2 s: each stage
# line, clustering check and its end is noted with the times of the read before and of the read that
# saw it (it was written in between), where the line ends in the file and talq's own CPU time
# (/proc/<pid>/stat, its threads, not its children). The disk's sectors written are read before and
# after, each after a sync, so that what the run left in the page cache is counted too.
read -r -d '' monitor_py <<'EOF' || true
import json, os, re, subprocess, sys, time
console, notes_path, time_log, disk_stat = sys.argv[1:5]
command = sys.argv[5:]
tick = os.sysconf('SC_CLK_TCK')
stamp = r'^\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\s+'
patterns = [('stage', re.compile(stamp + r'(\d+): (.*?)\s*$')),
            ('started', re.compile(stamp + r'Calculations started')),
            ('done', re.compile(stamp + r'Done\s*$')),
            ('check', re.compile(r'^\s*Checking clustering!')),
            ('checked', re.compile(r'^\s*Clustering checked in ([0-9.]+) s: (\d+) clusters?, (\d+) FEFF runs?'))]

def sectors_written():
    if not disk_stat:
        return None
    os.sync()
    with open(disk_stat) as f:
        return int(f.read().split()[6])

def own_cpu(pid):
    try:
        with open(f'/proc/{pid}/stat') as f:
            fields = f.read().rsplit(')', 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / tick
    except (OSError, IndexError, ValueError):
        return None

def child_of(pid):
    try:
        with open(f'/proc/{pid}/task/{pid}/children') as f:
            children = f.read().split()
        return int(children[0]) if children else None
    except OSError:
        pass
    for entry in os.listdir('/proc'):
        if entry.isdigit():
            try:
                with open(f'/proc/{entry}/stat') as f:
                    if int(f.read().rsplit(')', 1)[1].split()[1]) == pid:
                        return int(entry)
            except (OSError, IndexError, ValueError):
                pass
    return None

notes = []
sectors_before = sectors_written()
begin = time.time()
with open(console, 'wb') as out:
    process = subprocess.Popen(['/usr/bin/time', '-v', '-o', time_log] + command, stdout=out, stderr=subprocess.STDOUT)
talq = None
last_cpu = None
rest = b''
position = 0
before = begin
with open(console, 'rb') as log:
    while True:
        finished = process.poll() is not None
        now = time.time()
        if talq is None:
            talq = child_of(process.pid)
        cpu = own_cpu(talq) if talq else None
        if cpu is not None:
            last_cpu = cpu
        lines = (rest + log.read()).split(b'\n')
        rest = lines.pop()
        if finished and rest:
            lines.append(rest)
        for raw in lines:
            position += len(raw) + 1
            line = raw.decode('utf-8', 'replace')
            for kind, pattern in patterns:
                match = pattern.search(line)
                if match:
                    notes.append(dict(kind=kind, lower=before, upper=now, offset=position, cpu=last_cpu,
                                      values=list(match.groups())))
                    break
        before = now
        if finished:
            break
        time.sleep(0.2)
end = time.time()
sectors_after = sectors_written()
disk = None if sectors_before is None else (sectors_after - sectors_before) * 512
with open(notes_path, 'w') as f:
    json.dump(dict(begin=begin, end=end, status=process.returncode, talq_pid=talq, last_cpu=last_cpu,
                   disk_bytes=disk, disk_stat=disk_stat, notes=notes), f)
sys.exit(0 if process.returncode == 0 else 1)
EOF

# The README's real-data set-up against the experiment in the folder $1, with the wrapper around $2 in
# FEFF's place; $3 names FEFF's stand-in for the console.
run_setup() {
    local folder="$work/$1" program=$2 name=$3
    rm -rf "$folder"
    mkdir -p "$folder"
    cp "$root/examples/copper/cu.p1" "$folder/"
    cp "$experiment" "$folder/cu_exp.dat"
    write_wrapper "$program" "$folder/feff-runs.log" "$folder/console.log" "$folder/count-feff"
    : >"$folder/feff-runs.log"
    cat >"$folder/cu.dat" <<EOF
BEGIN
File_with_structure                    cu.p1
Supercell                              3x3x3
Edge                                   Cu
File_with_experimental_EXAFS_signal    cu_exp.dat
Columns_in_input                       2
Column_for_k                           1
Column_for_chi                         2
k_power_in_IO                          0
k_min                                  3.0
k_max                                  13.0
Space                                  r
R_min                                  1.5
R_max                                  5.0
R_max_for_FEFF                         5.5
N_legs                                 3
Number_of_states                       16
Stop_after                             $iterations
Number_of_threads                      $threads
FEFF_path                              $folder/count-feff
MT_seed                                11 22 33 44
END
EOF
    echo "=== the refinement with $name ($folder) ==="
    local started=$SECONDS
    (cd "$folder" && python3 -c "$monitor_py" console.log monitor.json time.log "$disk_stat" "$talq" cu.dat) || {
        tail -n 20 "$folder/console.log" >&2
        [[ -s $folder/time.log ]] && tail -n 3 "$folder/time.log" >&2
        die "the refinement with $name failed (console above, whole in $folder/console.log)"
    }
    echo "    done in $((SECONDS - started)) s, $(wc -l <"$folder/feff-runs.log") FEFF runs"
}

run_setup feff "$runner" "FEFF 8.5L"
run_setup standin "$standin" "the stand-in in FEFF's place"

read -r -d '' analyse_py <<'EOF' || true
import glob, json, os, re, sys
states, runs_of = int(sys.argv[1]), sys.argv[2:]

def fail(text):
    sys.exit('real_feff_refinement: ' + text)

def load(label, folder):
    with open(os.path.join(folder, 'monitor.json')) as f:
        monitor = json.load(f)
    runs = []
    with open(os.path.join(folder, 'feff-runs.log')) as f:
        for line in f:
            w = line.split(maxsplit=8)
            if len(w) < 9:
                fail(f'a line of {folder}/feff-runs.log is cut: {line!r}')
            runs.append(dict(start=float(w[0]), end=float(w[1]), cpu=float(w[2]), overhead=float(w[3]),
                             blocks=int(w[4]), bytes=int(w[5]), status=int(w[6]), offset=int(w[7]),
                             folder=w[8].strip()))
    timed = {}
    with open(os.path.join(folder, 'time.log')) as f:
        for line in f:
            key, _, value = line.strip().rpartition(': ')
            timed[key] = value
    try:
        tree_cpu = float(timed['User time (seconds)']) + float(timed['System time (seconds)'])
        outputs = int(timed['File system outputs']) * 512
        parts = [float(p) for p in timed['Elapsed (wall clock) time (h:mm:ss or m:ss)'].split(':')]
    except (KeyError, ValueError):
        fail(f'{folder}/time.log is not the report of /usr/bin/time -v')
    elapsed = sum(p * 60 ** i for i, p in enumerate(reversed(parts)))
    # The final restart file holds the iteration after the last one run; the loop starts at 1.
    restarts = [p for p in glob.glob(os.path.join(folder, 'restart*')) if re.search(r'restart\d+$', p)]
    if not restarts:
        fail(f'{folder} holds no restart file to count the iterations from')
    newest = max(restarts, key=lambda p: int(re.search(r'(\d+)$', p).group(1)))
    with open(newest) as f:
        total = re.search(r'Total_iterations:\s+(\d+)', f.read())
    if not total:
        fail(f'{newest} names no Total_iterations')
    notes = monitor['notes']
    stages = [n for n in notes if n['kind'] == 'stage']
    if not any(n['values'][0] == '13' for n in stages) or not any(n['values'][0] == '14' for n in stages):
        fail(f'{folder}/console.log shows no stage 13 and 14: the main loop cannot be timed')
    return dict(label=label, folder=folder, monitor=monitor, runs=runs, tree_cpu=tree_cpu, outputs=outputs,
                elapsed=elapsed, iterations=int(total.group(1)) - 1, notes=notes, stages=stages)

def size(b):
    return f'{b / 1e6:.1f} MB' if b < 1e9 else f'{b / 1e9:.2f} GB'

def summarise(r):
    notes, stages, runs = r['notes'], r['stages'], r['runs']
    done = [n for n in notes if n['kind'] == 'done']
    finish = dict(lower=done[0]['lower'] if done else r['monitor']['end'], cpu=r['monitor']['last_cpu'],
                  offset=float('inf'))
    # A stage's wall runs from the read before its line to the read before the next one; its FEFF runs
    # are those that started while its line was the newest of its kind on the console.
    windows = []
    for i, s in enumerate(stages):
        nxt = stages[i + 1] if i + 1 < len(stages) else finish
        windows.append(dict(number=int(s['values'][0]), name=s['values'][1], start=s['lower'], end=nxt['lower'],
                            first=s['offset'], last=nxt['offset'], cpu=(nxt['cpu'] or 0) - (s['cpu'] or 0)))
    checks, opened = [], None
    for n in notes:
        if n['kind'] == 'check':
            opened = n
        elif n['kind'] == 'checked' and opened is not None:
            checks.append(dict(first=opened['offset'], last=n['offset'], wall=float(n['values'][0]),
                               clusters=int(n['values'][1]), said=int(n['values'][2]),
                               cpu=(n['cpu'] or 0) - (opened['cpu'] or 0)))
            opened = None
    def stage_of(offset):
        for w in windows:
            if w['first'] <= offset < w['last']:
                return w['number']
        return None
    for c in checks:
        c['stage'] = stage_of(c['first'])
    for run in runs:
        if run['offset'] < 0:
            fail(f"a FEFF run in {run['folder']} could not read the length of the console")
        run['stage'] = stage_of(run['offset'])
        run['check'] = next((i for i, c in enumerate(checks) if c['first'] <= run['offset'] < c['last']), None)
        if run['status'] != 0:
            fail(f"a FEFF run ended with status {run['status']} in {run['folder']}")
    def tally(chosen):
        return dict(runs=len(chosen), blocks=sum(x['blocks'] for x in chosen), feff_cpu=sum(x['cpu'] for x in chosen),
                    bytes=sum(x['bytes'] for x in chosen))
    for w in windows:
        w.update(tally([x for x in runs if x['stage'] == w['number']]))
    for i, c in enumerate(checks):
        c.update(tally([x for x in runs if x['check'] == i]))
    loop = next(w for w in windows if w['number'] == 13)
    loop_checks = [c for c in checks if c['stage'] == 13]
    between = tally([x for x in runs if x['stage'] == 13 and x['check'] is None])
    between['cpu'] = loop['cpu'] - sum(c['cpu'] for c in loop_checks)
    moves = r['iterations'] * states
    wall = loop['end'] - loop['start']
    check_wall = sum(c['wall'] for c in loop_checks)
    feff_cpu = sum(x['cpu'] for x in runs)
    overhead = sum(x['overhead'] for x in runs)
    r.update(windows=windows, checks=checks, loop=loop, loop_checks=loop_checks, between=between, moves=moves,
             loop_wall=wall, check_wall=check_wall, feff_cpu=feff_cpu, overhead=overhead,
             rate=moves / wall if wall > 0 else float('nan'),
             rate_without=moves / (wall - check_wall) if wall > check_wall else float('nan'),
             cpu_move=(loop['cpu'] + loop['feff_cpu']) / moves,
             cpu_move_without=(between['cpu'] + between['feff_cpu']) / moves)

def report(r):
    print()
    print(f"=== {r['label']}: {r['folder']} ===")
    print(f"{'stage':<36}{'wall s':>8}{'FEFF runs':>11}{'blocks':>9}{'FEFF CPU s':>12}{'FEFF wrote':>12}{'talq CPU s':>12}")
    def row(name, wall, t, cpu):
        feff = f"{t['runs']:>11}{t['blocks']:>9}{t['feff_cpu']:>12.1f}{size(t['bytes']):>12}" if t['runs'] else f"{'':>44}"
        print(f"{name:<36}{wall:>8.1f}{feff}{cpu:>12.1f}")
    for w in r['windows']:
        row(f"{w['number']:>2}: {w['name'][:32]}", w['end'] - w['start'], w, w['cpu'])
        if w['number'] == 13:
            for i, c in enumerate(r['loop_checks']):
                row(f"      clustering check {i + 1}", c['wall'], c, c['cpu'])
            b = r['between']
            row('      between the checks', r['loop_wall'] - r['check_wall'], b, b['cpu'])
    total_wall = sum(w['end'] - w['start'] for w in r['windows'])
    print(f"{'stages together':<36}{total_wall:>8.1f}    (the process: {r['elapsed']:.1f} s elapsed)")
    print(f"main loop: {r['iterations']} iterations x {states} states = {r['moves']} moves (one move per state and iteration)")
    print(f"    {r['loop_wall']:.1f} s, of which clustering checks {r['check_wall']:.1f} s: "
          f"{r['rate']:.1f} moves/s with the checks, {r['rate_without']:.1f} moves/s without them")
    print(f"    CPU per move (talq's own + FEFF's): {1e3 * r['cpu_move']:.2f} ms with the checks, "
          f"{1e3 * r['cpu_move_without']:.2f} ms without them")
    print('clustering checks:')
    for c in r['checks']:
        where = 'main loop' if c['stage'] == 13 else f"stage {c['stage']}"
        print(f"    {where:<10}{c['wall']:7.1f} s, {c['runs']} FEFF runs (talq counts {c['said']}), {c['blocks']} blocks, "
              f"FEFF CPU {c['feff_cpu']:.1f} s, FEFF wrote {size(c['bytes'])}, talq CPU {c['cpu']:.1f} s, {c['clusters']} clusters")
    own = r['tree_cpu'] - r['feff_cpu'] - r['overhead']
    print(f"CPU (user + system): process tree {r['tree_cpu']:.1f} s = FEFF {r['feff_cpu']:.1f} s ({len(r['runs'])} runs)"
          f" + counting wrapper {r['overhead']:.1f} s + talq {own:.1f} s")
    disk = r['monitor']['disk_bytes']
    disk_text = (f", disk {os.path.basename(os.path.dirname(r['monitor']['disk_stat']))} {size(disk)} (the whole device, "
                 f"other work included, synced before and after)") if disk is not None else ''
    print(f"written: file system outputs {size(r['outputs'])}, FEFF's files {size(sum(x['bytes'] for x in r['runs']))}{disk_text}")

results = []
for spec in runs_of:
    label, _, folder = spec.partition('=')
    r = load(label, folder)
    summarise(r)
    report(r)
    results.append(r)
if len(results) == 2:
    a, b = results
    print()
    print(f"=== {a['label']} / {b['label']}, main loop ===")
    print(f"CPU per move: {1e3 * a['cpu_move']:.2f} / {1e3 * b['cpu_move']:.2f} ms = {a['cpu_move'] / b['cpu_move']:.2f} with the checks, "
          f"{1e3 * a['cpu_move_without']:.2f} / {1e3 * b['cpu_move_without']:.2f} ms = "
          f"{a['cpu_move_without'] / b['cpu_move_without']:.2f} without them")
    print(f"moves/s: {a['rate']:.1f} / {b['rate']:.1f} with the checks, {a['rate_without']:.1f} / {b['rate_without']:.1f} without them")
EOF

python3 -c "$analyse_py" 16 "FEFF 8.5L=$work/feff" "stand-in=$work/standin" || die "the analysis of the logs failed"

if [[ ${KEEP_FEFF:-0} != 1 ]]; then
    rm -rf "$work"/known/feff_[0-9]*/ "$work"/feff/feff_[0-9]*/ "$work"/standin/feff_[0-9]*/
fi
if [[ ${KEEP:-1} == 0 ]]; then
    rm -rf "$work/known" "$work/feff" "$work/standin"
    echo "the experiment is kept in $experiment; the run folders are removed (KEEP=0)"
else
    echo "the run folders are kept in $work (feff, standin$([[ -d $work/known ]] && echo ', known'))"
fi
