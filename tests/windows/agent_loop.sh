#!/usr/bin/env bash
# The Windows agent's command loop under Wine against the Linux collector
# over loopback: it announces itself, asks for jobs, runs a dummy job in a job
# process to DONE and another until the server aborts it (USERABORT), and
# shuts down when stopped from the console (Wine turns SIGINT into ctrl-c).
#   agent_loop.sh COLLECTOR WINE AGENT_EXE
set -euo pipefail
collector=$1 wine=$2 agent=$3
# The agent's folders lie in Wine's temporary folder (in the Wine prefix,
# which no other account may write): the agent refuses a folder below a
# world-writable one, and the build tree may be in one such as /tmp.
wintemp=$("$wine" cmd /c echo %TEMP% 2>/dev/null | tr -d '\r')
unixtemp=$("$wine" winepath -u "$wintemp" 2>/dev/null | tr -d '\r')
[ -d "$unixtemp" ] || { echo "agent_loop: no Wine temporary folder ($wintemp)" >&2; exit 1; }
work=$(mktemp -d "$unixtemp/tvx_agent_loop.XXXXXX")
fail() { echo "agent_loop: $*" >&2; echo "--- agent output" >&2; cat "$work/agent.out" >&2 || true
         echo "--- collector output" >&2; cat "$work/col.out" >&2 || true
         echo "--- agent log (end)" >&2; tail -40 "$work/root/logs/tarvexagent.log" >&2 || true; exit 1; }
cpid="" apid=""
cleanup() {
  [ -n "$apid" ] && kill "$apid" 2>/dev/null || true
  [ -n "$cpid" ] && kill "$cpid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/jobs.json" <<'JOBS'
{"win_dummy": {"jid": "win_dummy", "tmod": "dummy", "start": "now-60", "end": "now+3600",
               "prefs": {}, "parms": {"jobtime": 1}},
 "win_abort": {"jid": "win_abort", "tmod": "dummy", "start": "now-60", "end": "now+3600",
               "prefs": {}, "parms": {"jobtime": 60}}}
JOBS
"$collector" --db "$work/results.db" --jobs "$work/jobs.json" --bind 127.0.0.1 \
  --cmd-port 0 --hit-port 0 --ready-file "$work/ready" --exit-after-quiet 120 \
  --abort-after win_abort:8 >"$work/col.out" 2>&1 &
cpid=$!
for _ in $(seq 100); do [ -s "$work/ready" ] && grep -q hit_port "$work/ready" && break; sleep 0.1; done
cmd=$(sed -n 's/^cmd_port=//p' "$work/ready")
hit=$(sed -n 's/^hit_port=//p' "$work/ready")
[ -n "$cmd" ] && [ -n "$hit" ] || fail "the collector did not start"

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

# Bounded waits: both jobs' final states, then the stop.
for _ in $(seq 600); do
  grep -q 'win_dummy reached final state' "$work/col.out" &&
    grep -q 'win_abort reached final state' "$work/col.out" && break
  kill -0 "$apid" 2>/dev/null || fail "the agent ended before its jobs did"; sleep 0.1; done
grep -q 'AGENT_INFO' "$work/col.out" || fail "no agent information arrived"
grep -q 'WHAT_JOBS -> YOUR_JOBS (2 jobs)' "$work/col.out" || fail "the agent did not ask for its jobs"
grep -q 'JOB_PROGRESS win_dummy pstate=RUNNING' "$work/col.out" \
  || fail "the dummy job did not report RUNNING from its job process"
grep -q 'JOB_PROGRESS win_dummy pstate=DONE' "$work/col.out" || fail "the dummy job did not end DONE"
grep -q 'ABORT_JOB win_abort' "$work/col.out" || fail "the collector did not abort win_abort"
grep -q 'JOB_PROGRESS win_abort pstate=USERABORT' "$work/col.out" \
  || fail "the aborted job did not end USERABORT"
grep -q 'JOB_PROGRESS win_abort pstate=DONE' "$work/col.out" && fail "the aborted job reads as DONE"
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
grep -q 'Started job win_dummy (dummy) as process' "$log" || fail "the log does not name the job process"
grep -q 'Cncagent failed starting job' "$log" && fail "a job failed to start"
grep -q 'Dummy mod Done' "$work/root/logs/dummymod.log" || fail "the job process did not finish its work"
echo "agent_loop: announced, ran the dummy job to DONE and the aborted one to USERABORT, stopped on ctrl-c"
