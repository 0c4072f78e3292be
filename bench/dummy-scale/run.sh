#!/usr/bin/env bash
# Throughput of the self-test job "dummy" in scale mode: the job process sends
# path records and hits on the hit channel as fast as the socket takes them,
# and the development collector records each one in its SQLite results
# database. Everything runs on 127.0.0.1 with free ports chosen by the
# collector; nothing outlives the script.
#
#   bench/dummy-scale/run.sh                  # binaries from build/bin
#   TVX_BENCH_BUILD=/path/to/build bench/dummy-scale/run.sh
#   TVX_BENCH_JOBTIME=10    job run time in seconds (default 10)
#   TVX_BENCH_TIMEOUT=120   kill everything after this many seconds
#   TVX_BENCH_KEEP=1        keep the work folder (logs, results.db)
#
# Result: records (rows of "paths" + "hits") divided by the span between the
# first and the last record's "received" time in the collector's database.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${TVX_BENCH_BUILD:-$ROOT/build}"
JOBTIME="${TVX_BENCH_JOBTIME:-10}"
TIMEOUT="${TVX_BENCH_TIMEOUT:-120}"
AGENT="$BUILD/bin/tarvexagent"
COLLECTOR="$BUILD/bin/tarvex-collector"

die() { echo "dummy-scale: $*" >&2; exit 1; }

[[ -x "$AGENT" && -x "$COLLECTOR" ]] ||
  die "no $AGENT or $COLLECTOR; build them with: cmake --build $BUILD -j2 --target tarvexagent tarvex-collector"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/tvx-dummy-scale.XXXXXX")"
COL_PID=""
AGENT_PID=""

# Stops one process group we started: SIGTERM, a short grace, then SIGKILL.
stop_group() {
  local pgid="$1" i
  kill -0 -- "-$pgid" 2>/dev/null || return 0
  kill -TERM -- "-$pgid" 2>/dev/null || true
  for i in $(seq 50); do
    kill -0 -- "-$pgid" 2>/dev/null || return 0
    sleep 0.1
  done
  echo "dummy-scale: process group $pgid still running 5 s after SIGTERM; killing it" >&2
  kill -KILL -- "-$pgid" 2>/dev/null || true
}

cleanup() {
  [[ -n "$AGENT_PID" ]] && stop_group "$AGENT_PID"
  [[ -n "$COL_PID" ]] && stop_group "$COL_PID"
  wait 2>/dev/null || true
  if [[ "${TVX_BENCH_KEEP:-0}" == 1 ]]; then echo "(work folder kept: $WORK)"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$WORK/root/certs" "$WORK/temp"
# A fresh hit passphrase, readable by this user only; never printed.
umask 077
head -c 32 /dev/urandom | base64 | tr -d '\n' > "$WORK/root/certs/hitkey"
echo >> "$WORK/root/certs/hitkey"
umask 022

cat > "$WORK/jobs.json" <<JOBS
{"bench_dummy": {"jid": "bench_dummy", "tmod": "dummy", "start": "now-60", "end": "now+3600",
                 "parms": {"jobtime": $JOBTIME, "restype": "some", "dirs": ["scale"]}}}
JOBS

# Each child runs in its own process group (setsid) so that the job processes
# the agent starts can be stopped with it.
setsid /usr/bin/time -o "$WORK/collector.cpu" -f "%U %S" "$COLLECTOR" --db "$WORK/results.db" --jobs "$WORK/jobs.json" \
  --passphrase-file "$WORK/root/certs/hitkey" --cmd-port 0 --hit-port 0 \
  --ready-file "$WORK/ports" --exit-when-jobs-done > "$WORK/collector.out" 2>&1 &
COL_PID=$!
for _ in $(seq 100); do grep -q hit_port "$WORK/ports" 2>/dev/null && break; sleep 0.1; done
grep -q hit_port "$WORK/ports" 2>/dev/null ||
  die "the collector did not come up within 10 s; see $WORK/collector.out (rerun with TVX_BENCH_KEEP=1 to keep the files)"
CMD_PORT="$(sed -n 's/^cmd_port=//p' "$WORK/ports")"
HIT_PORT="$(sed -n 's/^hit_port=//p' "$WORK/ports")"

cat > "$WORK/tarvexagent.cfg" <<CFG
[agent]
server = "127.0.0.1"
cmd_port = $CMD_PORT
hit_port = $HIT_PORT
[dirs]
root = "$WORK/root"
temp = "$WORK/temp"
[logging]
console_level = "ERROR"
CFG

START_NS="$(date +%s%N)"
TARVEX_AGENT_CFG="$WORK/tarvexagent.cfg" setsid "$AGENT" run > "$WORK/agent.out" 2>&1 &
AGENT_PID=$!

deadline=$((SECONDS + TIMEOUT))
while kill -0 "$COL_PID" 2>/dev/null; do
  (( SECONDS < deadline )) ||
    die "the job did not end within ${TIMEOUT}s; see $WORK/agent.out and $WORK/collector.out (rerun with TVX_BENCH_KEEP=1 to keep the files)"
  kill -0 "$AGENT_PID" 2>/dev/null ||
    die "the agent ended early; see $WORK/agent.out (rerun with TVX_BENCH_KEEP=1 to keep the files)"
  sleep 0.2
done
END_NS="$(date +%s%N)"
col_rc=0
wait "$COL_PID" || col_rc=$?
COL_PID=""
# The agent's CPU time with its finished (reaped) job processes, in clock ticks.
AGENT_TICKS="$(awk '{print $14 + $15 + $16 + $17}' "/proc/$AGENT_PID/stat" 2>/dev/null || echo "")"
stop_group "$AGENT_PID"
wait "$AGENT_PID" 2>/dev/null || true
AGENT_PID=""
(( col_rc == 0 )) || die "the collector exited with $col_rc; see $WORK/collector.out (rerun with TVX_BENCH_KEEP=1 to keep the files)"

python3 - "$WORK/results.db" "$JOBTIME" "$START_NS" "$END_NS" "$WORK/collector.cpu" "$AGENT_TICKS" "$(getconf CLK_TCK)" <<'PY'
import sqlite3, sys
from datetime import datetime

db_path, jobtime, start_ns, end_ns = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
cpu_path, agent_ticks, clk_tck = sys.argv[5], sys.argv[6], int(sys.argv[7])
db = sqlite3.connect(db_path)
one = lambda sql: db.execute(sql).fetchone()

state = one("select pstate from job_state where jid = 'bench_dummy'")
if not state or state[0] != "DONE":
    sys.exit(f"dummy-scale: job bench_dummy ended as {state[0] if state else 'nothing'}, not DONE; "
             f"see {db_path} (rerun with TVX_BENCH_KEEP=1 to keep the files)")
paths = one("select count(*) from paths where job = 'bench_dummy'")[0]
hits = one("select count(*) from hits where job = 'bench_dummy'")[0]
# Counters start at 1 and rise by one per record sent, so the highest one
# received is a floor on how many were sent.
sent_paths = one("select max(monocount) from paths where job = 'bench_dummy'")[0] or 0
sent_hits = one("select max(monocount) from hits where job = 'bench_dummy'")[0] or 0
bad = one("select count(*) from hits where job = 'bench_dummy' and (opened = 0 or error is not null)")[0]
first, last = one("select min(r), max(r) from (select received r from paths where job = 'bench_dummy' "
                  "union all select received from hits where job = 'bench_dummy')")
if not paths or not first:
    sys.exit(f"dummy-scale: no records reached the collector; see {db_path} (rerun with TVX_BENCH_KEEP=1 to keep the files)")
fmt = "%Y-%m-%d %H:%M:%S.%f"
span = (datetime.strptime(last, fmt) - datetime.strptime(first, fmt)).total_seconds()
records = paths + hits
wall = (end_ns - start_ns) / 1e9
print(f"jobtime {jobtime:g} s, job DONE, agent start to collector exit {wall:.2f} s")
print(f"records: {records} ({paths} path records, {hits} hits, {bad} hits not recorded cleanly)")
print(f"lost on the way (highest counter - rows): {sent_paths - paths} path records, {sent_hits - hits} hits")
# Each path record is followed by two hits; the collector stops on DONE, so
# hits of the last cycle still on the way are not counted.
print(f"hits of the last cycle not received before the collector stopped: {2 * sent_paths - sent_hits}")
print(f"receive span (first to last record): {span:.3f} s")
print(f"records per second: {records / span:.0f} (path records/s {paths / span:.0f}, hits/s {hits / span:.0f})")
try:
    user, sys_ = (float(x) for x in open(cpu_path).read().split()[-2:])
    print(f"collector CPU: {user:.2f} s user + {sys_:.2f} s system "
          f"({(user + sys_) / wall * 100:.0f}% of one core over agent start to collector exit)")
except (OSError, ValueError):
    print("collector CPU: not measured (/usr/bin/time gave no figures)")
if agent_ticks:
    agent_cpu = int(agent_ticks) / clk_tck
    print(f"agent CPU (with its job processes): {agent_cpu:.2f} s "
          f"({agent_cpu / wall * 100:.0f}% of one core over agent start to collector exit)")
PY
