#!/usr/bin/env bash
# The file-system job "chd_fs" end to end, on loopback: the development
# collector hands one job to a real tarvexagent, which walks and scans the
# folder and sends the path records and sealed hits back.  Measured over
# trees of 20,000 small text files (files/s: a few with card numbers, none,
# every one) and over a few large text files (MB/s), each beside a plain read
# (cat) and a one-thread regular-expression search (grep) of the same files
# in the same run, with the page cache warm for all three.
#
#   bench/fsjob/run.sh [--build DIR] [--corpus DIR] [--limit SECS] [--keep]
#                      [--sets "..."] [--scan-agents N|auto] [--cpus LIST]
#                      [--no-baselines] [--result-file FILE] [--agent-setting "KEY = VALUE"]
#
# --build   build folder holding bin/tarvexagent and bin/tarvex-collector
#           (default build/; build them with
#           cmake --build build -j2 --target tarvexagent tarvex-collector corva)
# --corpus  corpus folder, made with bench/fsjob/gen_corpus.py when missing
#           (default /tmp/tvx-fsjob-corpus; never inside the repository)
# --sets    which sets to run (default "many many_none many_all big")
# --limit   seconds one job may take before everything is killed (default 900)
# --keep    keep the work folder (logs, results databases)
# --scan-agents  the job's "scan_agents" (default 1)
# --cpus    run the agent (and so its job and scan processes) on these CPUs
#           only (taskset -c LIST); the collector runs outside the mask
# --no-baselines  skip the cat and grep runs beside each job
# --result-file   append one JSON line per job (set, seconds, counts, state)
# --agent-setting one more line of the agent's [agent] section (repeatable),
#           e.g. "outbox_mem_mb = 256"
#
# Job time is taken from the collector's results database, by its receive
# times: from the job's first JOB_PROGRESS (STARTING) to its DONE or to the
# last path/hit record, whichever is later (records may still arrive on the
# hit channel after DONE).  The wall time from starting the agent until the
# collector's database shows the job ended (polled every 0.5 s; includes the
# agent's start and first WHAT_JOBS) is shown beside it.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="$ROOT/build"
CORPUS="/tmp/tvx-fsjob-corpus"
LIMIT=900
KEEP=0
GEN="$ROOT/bench/fsjob/gen_corpus.py"
SETS="many many_none many_all big"
SCAN_AGENTS=1
CPUS=""
BASELINES=1
RESULT_FILE=""
AGENT_SETTINGS=""
while (($#)); do
  case "$1" in
    --build) BUILD="$2"; shift 2 ;;
    --corpus) CORPUS="$2"; shift 2 ;;
    --limit) LIMIT="$2"; shift 2 ;;
    --sets) SETS="$2"; shift 2 ;;
    --keep) KEEP=1; shift ;;
    --scan-agents) SCAN_AGENTS="$2"; shift 2 ;;
    --cpus) CPUS="$2"; shift 2 ;;
    --no-baselines) BASELINES=0; shift ;;
    --result-file) RESULT_FILE="$2"; shift 2 ;;
    --agent-setting) AGENT_SETTINGS+="$2"$'\n'; shift 2 ;;
    -h|--help) sed -n '2,35p' "$0"; exit 0 ;;
    *) echo "fsjob: unknown argument '$1'; see --help" >&2; exit 2 ;;
  esac
done

source "$ROOT/bench/fsjob/job.sh"
case "$CORPUS" in "$ROOT"|"$ROOT"/*) die "the corpus must be outside the repository (got $CORPUS)";; esac

# ---------------------------------------------------------------- corpus
if [[ ! -s "$CORPUS/manifest.json" ]]; then
  echo "== Generating the corpus in $CORPUS (3 x 20,000 small files, 4 x 64 MiB big files)"
  rm -rf "$CORPUS"
  python3 "$GEN" "$CORPUS" --seed 1 \
    || die "gen_corpus.py failed writing $CORPUS; check free space in $(dirname "$CORPUS")"
fi
for set in $SETS; do
  [[ -d "$CORPUS/$set" ]] || die "$CORPUS lacks $set/; delete it to regenerate"
done

report_job() {  # name db wall plain_secs plain_files plain_bytes unit folder wvlog
  RESULT_FILE="$RESULT_FILE" python3 - "$@" <<'PY'
import os, re, sqlite3, sys
from datetime import datetime
name, db, wall, psecs, pfiles, pbytes, unit, folder, wvlog = sys.argv[1:10]
empty = sum(1 for d, _, fs in os.walk(folder) for f in fs if os.path.getsize(os.path.join(d, f)) == 0)
# The agent's own scan phase, from its walkervisor log: "Scanning" to "Done!".
agent_secs = None
try:
    marks = {}
    for line in open(wvlog, errors="replace"):
        m = re.match(r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}) .* - (Scanning|Filesystem Scan Done!)$", line.rstrip())
        if m:
            marks.setdefault(m.group(2), datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S,%f"))
    agent_secs = (marks["Filesystem Scan Done!"] - marks["Scanning"]).total_seconds()
except (OSError, KeyError):
    pass
wall, psecs, pfiles, pbytes = float(wall), float(psecs), int(pfiles), int(pbytes)
c = sqlite3.connect(db)
q = lambda sql, *a: c.execute(sql, a).fetchall()
ts = lambda s: datetime.strptime(s, "%Y-%m-%d %H:%M:%S.%f")
prog = q("select received, pstate, ostat from job_progress where jid = ? order by id", name)
state = q("select pstate from job_state where jid = ?", name)
state = state[0][0] if state else "?"
if not prog:
    sys.exit(f"fsjob: job {name} sent no JOB_PROGRESS; see the logs (--keep)")
first = prog[0]
done = [r for r in prog if r[1] == "DONE"]
end = done[0] if done else prog[-1]
last_rec = q("select max(received) from messages where channel = 'hit'")[0][0] or end[0]
stop = max(ts(end[0]), ts(last_rec))
secs_done = (ts(end[0]) - ts(first[0])).total_seconds()
secs = (stop - ts(first[0])).total_seconds()
statuses = dict(q("select status, count(*) from paths where status <> 'folder' group by status"))
folders = q("select count(*) from paths where status = 'folder'")[0][0]
scanned = q("select count(*) from paths where status = 'Scanned' or lower(status) = 'scanned'")[0][0]
hits = q("select count(*) from hits")[0][0]
opened = q("select count(*) from hits where opened = 1")[0][0]
last_ostat = [r[2] for r in prog if r[2]]
print(f"job {name}: state {state}; first progress ({first[1]}) {first[0]} -> {end[1]} {end[0]}")
print(f"  {len(prog)} JOB_PROGRESS messages; last ostat: {last_ostat[-1] if last_ostat else ''}")
print(f"  last hit-channel record {last_rec}; first progress -> DONE {secs_done:.2f} s, -> last record {secs:.2f} s (used below)")
print(f"  path statuses: {statuses}  (+{folders} folder records)")
print(f"  hits recorded {hits} (opened {opened})")
mb = pbytes / 1e6
paths = q("select count(distinct path) from paths where status <> 'folder'")[0][0]
if agent_secs:
    rate = f"{pfiles / agent_secs:.0f} files/s" if unit == "files" else f"{mb / agent_secs:.1f} MB/s"
    print(f"  agent log: Scanning -> Done! {agent_secs:.2f} s = {rate}")
if unit == "files":
    print(f"  RESULT {name}: files {pfiles}, scanned {scanned}, hits {hits}; job {secs:.2f} s = {pfiles / secs:.0f} files/s, "
          f"{mb / secs:.1f} MB/s (wall {wall:.2f} s = {pfiles / wall:.0f} files/s); "
          f"plain read {psecs:.2f} s = {pfiles / psecs:.0f} files/s, {mb / psecs:.1f} MB/s")
else:
    print(f"  RESULT {name}: files {pfiles}, {mb:.1f} MB, scanned {scanned}, hits {hits}; job {secs:.2f} s = {mb / secs:.1f} MB/s "
          f"(wall {wall:.2f} s = {mb / wall:.1f} MB/s); plain read {psecs:.2f} s = {mb / psecs:.0f} MB/s")
print(f"  files on disk {pfiles} ({empty} empty); distinct file paths recorded {paths}; Scanned {scanned}")
if scanned != pfiles - empty or paths != pfiles:
    print(f"  WARNING: not every file was recorded as Scanned")
if state != "DONE":
    print(f"  WARNING: job ended {state}, not DONE")
if os.environ.get("RESULT_FILE"):
    import json
    with open(os.environ["RESULT_FILE"], "a") as out:
        out.write(json.dumps({"set": os.path.basename(folder), "seconds": secs, "files": pfiles,
                              "bytes": pbytes, "scanned": scanned, "paths": paths, "empty": empty,
                              "hits": hits, "state": state, "agent_seconds": agent_secs}) + "\n")
PY
}

python3 - "$CORPUS/manifest.json" <<'PY'
import json, sys
m = json.load(open(sys.argv[1]))
sets = {}
for t in m["true"]:
    sets[t["file"].split("/")[0]] = sets.get(t["file"].split("/")[0], 0) + 1
print("corpus planted card numbers per set:", sets)
PY
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"

for set in $SETS; do
  if ((BASELINES)); then
    echo "== Plain read and one-thread regex search of $CORPUS/$set (warm cache)"
    read -r psecs pfiles pbytes < <(plain_read "$CORPUS/$set")
    read -r rsecs rmatches < <(regex_search "$CORPUS/$set")
    echo "  $pfiles files, $pbytes bytes: cat $psecs s; grep $rsecs s ($rmatches digit runs)"
    python3 -c "f=$pfiles; b=$pbytes; r=$rsecs; print(f'  RESULT {\"$set\"} regex: {f / r:.0f} files/s, {b / 1e6 / r:.1f} MB/s')"
  else
    psecs=1
    pfiles=$(find "$CORPUS/$set" -type f | wc -l)
    pbytes=$(find "$CORPUS/$set" -type f -printf '%s\n' | awk '{s+=$1} END {print s+0}')
  fi
  planted=$(python3 -c "import json,sys; print(sum(1 for t in json.load(open(sys.argv[1]))['true'] if t['file'].startswith(sys.argv[2] + '/')))" "$CORPUS/manifest.json" "$set")
  echo "  planted card numbers: $planted"
  echo "== chd_fs job over $CORPUS/$set"
  run_job "fsjob_$set" "$CORPUS/$set"
  unit=files; [[ "$set" == big ]] && unit=bytes
  report_job "fsjob_$set" "$WORK/fsjob_$set/results.db" "$WALL" "$psecs" "$pfiles" "$pbytes" "$unit" \
    "$CORPUS/$set" "$WORK/fsjob_$set/root/logs/walkervisor.log"
  echo "  load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
done
