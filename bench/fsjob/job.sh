# The pieces of bench/fsjob/run.sh that run one "chd_fs" job end to end:
# sourced by run.sh and by bench/precision/run.sh. Expects BUILD (folder with
# bin/tarvexagent and bin/tarvex-collector), LIMIT (seconds one job may take)
# and KEEP (1: keep the work folder); SCAN_AGENTS (the job's scan_agents,
# default 1), CPUS (taskset -c list for the agent, default none) and
# AGENT_SETTINGS (more lines of the [agent] section) may be
# set. Sets AGENT, COLLECTOR and WORK.

die() { echo "fsjob: $*" >&2; exit 1; }

AGENT="$BUILD/bin/tarvexagent"
COLLECTOR="$BUILD/bin/tarvex-collector"
[[ -x "$AGENT" && -x "$COLLECTOR" ]] \
  || die "no tarvexagent/tarvex-collector in $BUILD/bin; build them with 'cmake --build $BUILD -j2 --target tarvexagent tarvex-collector corva'"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/tvx-fsjob.XXXXXX")"
COL_PID=""
AGENT_PID=""
stop_all() {
  # The agent runs in its own process group (setsid) so its job and scan
  # processes go with it.
  if [[ -n "$AGENT_PID" ]]; then
    kill -TERM -- "-$AGENT_PID" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 -- "-$AGENT_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$AGENT_PID" 2>/dev/null || true
    wait "$AGENT_PID" 2>/dev/null || true
    AGENT_PID=""
  fi
  if [[ -n "$COL_PID" ]]; then
    kill -TERM "$COL_PID" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$COL_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$COL_PID" 2>/dev/null || true
    wait "$COL_PID" 2>/dev/null || true
    COL_PID=""
  fi
}
cleanup() {
  stop_all
  if ((KEEP)); then echo "(work folder kept: $WORK)"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---------------------------------------------------------------- plain read
now() { python3 -c 'import time; print(time.monotonic())'; }
plain_read() {  # folder -> "seconds files bytes"
  local dir="$1" t0 t1
  find "$dir" -type f -print0 | xargs -0 cat > /dev/null   # warm-up
  t0=$(now)
  find "$dir" -type f -print0 | xargs -0 cat > /dev/null
  t1=$(now)
  echo "$(python3 -c "print($t1 - $t0)") $(find "$dir" -type f | wc -l) $(find "$dir" -type f -printf '%s\n' | awk '{s+=$1} END {print s+0}')"
}
regex_search() {  # folder -> "seconds matches": one grep process, one thread
  local dir="$1" t0 t1 n
  t0=$(now)
  n=$( (LC_ALL=C grep -r -o -E '[0-9]{13,19}' "$dir" || true) | wc -l)
  t1=$(now)
  echo "$(python3 -c "print($t1 - $t0)") $n"
}

# ---------------------------------------------------------------- one job
QUIET=3
db_state() {  # db jid -> "pstate messages" (or "? -1" while unreadable)
  python3 - "$1" "$2" <<'PY' 2>/dev/null || echo "? -1"
import sqlite3, sys
c = sqlite3.connect(f"file:{sys.argv[1]}?mode=ro", uri=True, timeout=2)
st = c.execute("select pstate from job_state where jid = ?", (sys.argv[2],)).fetchall()
n = c.execute("select count(*) from messages").fetchone()[0]
print(st[0][0] if st else "?", n)
PY
}
umask 077
head -c 32 /dev/urandom | base64 | tr -d '\n' > "$WORK/hitpass.txt"
echo >> "$WORK/hitpass.txt"
umask 022

run_job() {  # name folder -> WALL (seconds), results in $WORK/$name/results.db
  local name="$1" dir="$2" w="$WORK/$1"
  mkdir -p "$w"
  local dirs_json
  dirs_json="$(printf '%s' "$dir" | python3 -c 'import json,sys; print(json.dumps(sys.stdin.read()))')"
  # Every status is reported so the count of Scanned paths proves each file
  # was scanned; no file may be cut short by large_file_timeout; the scan
  # runs at normal priority (the default LOW would measure the other load on
  # a shared machine rather than the agent).
  cat > "$w/jobs.json" <<JOBS
{"$name": {"jid": "$name", "tmod": "chd_fs", "start": "now-60", "end": "now+7200",
  "prefs": {"performance": {"cpu_priority": "NORMAL", "cpu_cap": 100},
            "fs_scanner": {"large_file_timeout": 3600, "max_hits_per_file": 0,
                           "scan_agents": $(python3 -c 'import json,sys; v=sys.argv[1]; print(v if v.isdigit() else json.dumps(v))' "${SCAN_AGENTS:-1}")},
            "path_reporter": {"allowed_statuses": ["scanned", "unknown", "blacklisted",
              "partial", "fileerror", "tlerror", "pluginerror", "peekerror", "walkerror",
              "agenterror", "notimplemented", "folder", "foldererror"]}},
  "parms": {"cmdline": "scandirs", "fsaction": "fsscan", "dirs": [$dirs_json]}}}
JOBS
  # Not --exit-when-jobs-done: path records still in flight on the hit
  # channel when DONE arrives on the command channel would be lost; the
  # collector is told to quit once the job has ended and nothing new has
  # arrived for QUIET seconds.
  : > "$w/control"
  # The collector stands for a server on another host: with the agent pinned,
  # it runs on the other CPUs, not on the ones being measured.
  local cpin=()
  if [[ -n "${CPUS:-}" ]]; then
    local others
    others="$(python3 - "$CPUS" "$(nproc)" <<'PY'
import sys
mask = set()
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    mask.update(range(int(a), int(b or a) + 1))
print(",".join(str(c) for c in range(int(sys.argv[2])) if c not in mask))
PY
)"
    [[ -z "$others" ]] || cpin=(taskset -c "$others")
  fi
  "${cpin[@]}" "$COLLECTOR" --db "$w/results.db" --jobs "$w/jobs.json" \
    --passphrase-file "$WORK/hitpass.txt" --cmd-port 0 --hit-port 0 \
    --ready-file "$w/ports" --control "$w/control" --ping-interval 0 > "$w/collector.out" 2>&1 &
  COL_PID=$!
  for _ in $(seq 100); do grep -q hit_port "$w/ports" 2>/dev/null && break; sleep 0.1; done
  grep -q hit_port "$w/ports" 2>/dev/null || die "the collector did not come up; see $w/collector.out (--keep)"
  local cmd_port hit_port
  cmd_port="$(sed -n 's/^cmd_port=//p' "$w/ports")"
  hit_port="$(sed -n 's/^hit_port=//p' "$w/ports")"
  cat > "$w/tarvexagent.cfg" <<CFG
[agent]
server = "127.0.0.1"
cmd_port = $cmd_port
hit_port = $hit_port
hit_passphrase_file = "$WORK/hitpass.txt"
done_flush_wait = 5
${AGENT_SETTINGS:-}
[dirs]
root = "$w/root"
temp = "$w/temp"
[logging]
file_level = "INFO"
console_level = "ERROR"
CFG
  local t0
  WALL_END=""
  t0=$(now)
  local pin=()
  [[ -z "${CPUS:-}" ]] || pin=(taskset -c "$CPUS")
  TARVEX_AGENT_CFG="$w/tarvexagent.cfg" "${pin[@]}" setsid "$AGENT" run > "$w/agent.out" 2>&1 &
  AGENT_PID=$!
  local deadline=$((SECONDS + LIMIT)) st n last_n=-1 stable_since="" quit_sent=0
  while kill -0 "$COL_PID" 2>/dev/null; do
    read -r st n < <(db_state "$w/results.db" "$name")
    if ((!quit_sent)) && [[ "$st" =~ ^(DONE|EXITED|STARTFAIL|USERABORT)$ ]]; then
      [[ -n "$WALL_END" ]] || WALL_END=$(now)
      if [[ "$n" != "$last_n" ]]; then last_n="$n"; stable_since=$SECONDS
      elif ((SECONDS - stable_since >= QUIET)); then echo quit >> "$w/control"; quit_sent=1
      fi
    fi
    if ((SECONDS >= deadline)); then
      stop_all
      die "job $name did not end within ${LIMIT}s; killed the agent and collector (logs: --keep, $w)"
    fi
    kill -0 "$AGENT_PID" 2>/dev/null || { stop_all; die "the agent ended early during job $name; see $w/agent.out (--keep)"; }
    sleep 0.5
  done
  wait "$COL_PID" || true
  COL_PID=""
  stop_all
  [[ -n "$WALL_END" ]] || die "job $name: the collector ended before the job did; see $w/collector.out (--keep)"
  WALL="$(python3 -c "print($WALL_END - $t0)")"
}

