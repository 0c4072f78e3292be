#!/usr/bin/env bash
# The Windows agent's command loop under Wine against the Linux collector
# over loopback: it announces itself, asks for jobs, takes a dummy job (which
# ends as STARTFAIL while this build has no job processes), and shuts down
# when stopped from the console (Wine turns SIGINT into ctrl-c).
#   agent_loop.sh COLLECTOR WINE AGENT_EXE WORK_DIR
set -euo pipefail
collector=$1 wine=$2 agent=$3 work=$4
rm -rf "$work"
mkdir -p "$work"
fail() { echo "agent_loop: $*" >&2; echo "--- agent output" >&2; cat "$work/agent.out" >&2 || true
         echo "--- collector output" >&2; cat "$work/col.out" >&2 || true; exit 1; }
cpid="" apid=""
cleanup() {
  [ -n "$apid" ] && kill "$apid" 2>/dev/null || true
  [ -n "$cpid" ] && kill "$cpid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

cat >"$work/jobs.json" <<'JOBS'
{"win_dummy": {"jid": "win_dummy", "tmod": "dummy", "start": "now-60", "end": "now+3600",
               "prefs": {}, "parms": {"jobtime": 1}}}
JOBS
"$collector" --db "$work/results.db" --jobs "$work/jobs.json" --bind 127.0.0.1 \
  --cmd-port 0 --hit-port 0 --ready-file "$work/ready" --exit-after-quiet 120 >"$work/col.out" 2>&1 &
cpid=$!
for _ in $(seq 100); do [ -s "$work/ready" ] && grep -q hit_port "$work/ready" && break; sleep 0.1; done
cmd=$(sed -n 's/^cmd_port=//p' "$work/ready")
hit=$(sed -n 's/^hit_port=//p' "$work/ready")
[ -n "$cmd" ] && [ -n "$hit" ] || fail "the collector did not start"

# The folders lie in the build tree, which no other account may write (the
# agent refuses a world-writable ancestor such as /tmp).
winwork=$("$wine" winepath -w "$work" 2>/dev/null | tr -d '\r')
[ -n "$winwork" ] || fail "winepath cannot name $work"
cat >"$work/tarvexagent.cfg" <<CFG
[agent]
server = "127.0.0.1"
cmd_port = $cmd
hit_port = $hit
[dirs]
root = '$winwork\\root'
temp = '$winwork\\temp'
[logging]
file_level = "DEBUG"
CFG
TARVEX_AGENT_CFG="$winwork\\tarvexagent.cfg" "$wine" "$agent" run >"$work/agent.out" 2>&1 &
apid=$!

# Bounded waits: the job's final state, then the stop.
for _ in $(seq 600); do grep -q 'win_dummy reached final state' "$work/col.out" && break
  kill -0 "$apid" 2>/dev/null || fail "the agent ended before its job did"; sleep 0.1; done
grep -q 'AGENT_INFO' "$work/col.out" || fail "no agent information arrived"
grep -q 'WHAT_JOBS -> YOUR_JOBS (1 jobs)' "$work/col.out" || fail "the agent did not ask for its jobs"
grep -q 'JOB_PROGRESS win_dummy pstate=STARTFAIL' "$work/col.out" \
  || fail "the dummy job did not end as STARTFAIL"
grep -q 'version=5\.[0-9.]*-win-' "$work/col.out" || fail "the agent did not say it is a Windows build"
grep -q "INFO - Running user ('[^']*', '[^']*', [0-9])" "$work/agent.out" \
  || fail "the folder set-up did not name the running account"

kill -INT "$apid"
for _ in $(seq 300); do kill -0 "$apid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$apid" 2>/dev/null && fail "the agent did not stop within 30 s of ctrl-c"
rc=0; wait "$apid" || rc=$?
apid=""
[ "$rc" -eq 0 ] || fail "the agent ended with status $rc"
log=$work/root/logs/tarvexagent.log
grep -q 'shutdown complete' "$log" || fail "the agent's log has no complete shutdown"
grep -q 'Cncagent failed starting job win_dummy' "$log" || fail "the log does not say why the job failed"
echo "agent_loop: announced, took the dummy job (STARTFAIL), stopped on ctrl-c"
