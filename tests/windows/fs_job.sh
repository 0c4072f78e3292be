#!/usr/bin/env bash
# A "chd_fs" job of the Windows agent under Wine against the Linux collector
# over loopback: the job process walks a folder of plain text, zip, 7z and
# tar.gz files and its scan agent reads them; every planted number arrives
# sealed and opens, every file has its path record, the job ends DONE.
#   fs_job.sh COLLECTOR WINE AGENT_EXE FIXTURES
set -euo pipefail
collector=$1 wine=$2 agent=$3 fixtures=$4
# The agent's folders and the scanned folder lie in Wine's temporary folder
# (see agent_loop.sh: the agent refuses a folder below a world-writable one).
wintemp=$("$wine" cmd /c echo %TEMP% 2>/dev/null | tr -d '\r')
unixtemp=$("$wine" winepath -u "$wintemp" 2>/dev/null | tr -d '\r')
[ -d "$unixtemp" ] || { echo "fs_job: no Wine temporary folder ($wintemp)" >&2; exit 1; }
work=$(mktemp -d "$unixtemp/tvx_fs_job.XXXXXX")
fail() { echo "fs_job: $*" >&2; echo "--- agent output" >&2; tail -40 "$work/agent.out" >&2 || true
         echo "--- collector output" >&2; tail -60 "$work/col.out" >&2 || true
         echo "--- agent log (end)" >&2; tail -60 "$work/root/logs/tarvexagent.log" >&2 || true; exit 1; }
cpid="" apid=""
cleanup() {
  [ -n "$apid" ] && kill "$apid" 2>/dev/null || true
  [ -n "$cpid" ] && kill "$cpid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/scan"
# The hits are sealed with this passphrase; the collector opens them with it.
# The agent refuses a passphrase file that others can read.
printf 'windows file job passphrase\n' >"$work/hitpass.txt"
chmod 600 "$work/hitpass.txt"
cp "$fixtures"/plain.txt "$fixtures"/a.zip "$fixtures"/b.7z "$fixtures"/c.tar.gz "$work/scan/"
winwork=$("$wine" winepath -w "$work" 2>/dev/null | tr -d '\r')
[ -n "$winwork" ] || fail "winepath cannot name $work"
scanjson=$(printf '%s' "$winwork\\scan" | python3 -c 'import json,sys; print(json.dumps(sys.stdin.read()))')
cat >"$work/jobs.json" <<JOBS
{"win_fs": {"jid": "win_fs", "tmod": "chd_fs", "start": "now-60", "end": "now+3600",
  "prefs": {"path_reporter": {"allowed_statuses": ["scanned", "unknown", "blacklisted",
              "partial", "fileerror", "pluginerror", "peekerror", "agenterror"]}},
  "parms": {"cmdline": "scandirs", "fsaction": "fsscan", "dirs": [$scanjson]}}}
JOBS
"$collector" --db "$work/results.db" --jobs "$work/jobs.json" --bind 127.0.0.1 \
  --passphrase-file "$work/hitpass.txt" \
  --cmd-port 0 --hit-port 0 --ready-file "$work/ready" --exit-after-quiet 120 \
  >"$work/col.out" 2>&1 &
cpid=$!
for _ in $(seq 100); do [ -s "$work/ready" ] && grep -q hit_port "$work/ready" && break; sleep 0.1; done
cmd=$(sed -n 's/^cmd_port=//p' "$work/ready")
hit=$(sed -n 's/^hit_port=//p' "$work/ready")
[ -n "$cmd" ] && [ -n "$hit" ] || fail "the collector did not start"
cat >"$work/tarvexagent.cfg" <<CFG
[agent]
server = "127.0.0.1"
cmd_port = $cmd
hit_port = $hit
hit_passphrase_file = '$winwork\\hitpass.txt'
[dirs]
root = '$winwork\\root'
temp = '$winwork\\temp'
[logging]
file_level = "DEBUG"
CFG
TARVEX_AGENT_CFG="$winwork\\tarvexagent.cfg" "$wine" "$agent" run >"$work/agent.out" 2>&1 &
apid=$!

for _ in $(seq 1200); do
  grep -q 'win_fs reached final state' "$work/col.out" && break
  kill -0 "$apid" 2>/dev/null || fail "the agent ended before its job did"; sleep 0.1; done
grep -q 'JOB_PROGRESS win_fs pstate=DONE' "$work/col.out" || fail "the file job did not end DONE"
# Path records and hits travel on the hit channel: wait until all are in.
q() { sqlite3 "$work/results.db" "$1"; }
for _ in $(seq 300); do
  [ "$(q "SELECT COUNT(*) FROM hits WHERE job='win_fs'")" -ge 4 ] &&
    [ "$(q "SELECT COUNT(DISTINCT path) FROM paths WHERE job='win_fs' AND status='Scanned'")" -ge 8 ] && break
  sleep 0.1; done

# Every file and every member has its path record, "Scanned".
for f in plain.txt a.zip b.7z c.tar.gz; do
  [ "$(q "SELECT status FROM paths WHERE job='win_fs' AND path='$winwork\\scan\\$f'")" = Scanned ] \
    || fail "no Scanned path record for $f: $(q "SELECT path, status, reason FROM paths")"
done
for m in 'a.zip\sub/inzip.txt' 'b.7z\notes/in7z.txt'; do
  [ "$(q "SELECT status FROM paths WHERE job='win_fs' AND path='$winwork\\scan\\$m'")" = Scanned ] \
    || fail "no Scanned path record for member $m: $(q "SELECT path, status FROM paths")"
done
# The four planted numbers, each sealed and opened by the collector.
[ "$(q "SELECT COUNT(*) FROM hits WHERE job='win_fs'")" -eq 4 ] \
  || fail "expected 4 hits: $(q "SELECT val_masked, ctx FROM hits")"
[ "$(q "SELECT COUNT(*) FROM hits WHERE job='win_fs' AND sealed=1 AND opened=1")" -eq 4 ] \
  || fail "a hit was not sealed or did not open: $(q "SELECT sealed, opened, error FROM hits")"
# Masked, each found once (by its last four digits).
for last in 1111 4444 0005 1117; do
  [ "$(q "SELECT COUNT(*) FROM hits WHERE job='win_fs' AND val_masked LIKE '%$last'")" -eq 1 ] \
    || fail "hit ending $last missing: $(q "SELECT val_masked FROM hits")"
done
# No full number in the agent's logs.
if grep -rqE '4111111111111111|5555555555554444|378282246310005|6011111111111117' "$work/root/logs"; then
  fail "a full card number is in the agent's logs"
fi

kill -INT "$apid"
for _ in $(seq 300); do kill -0 "$apid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$apid" 2>/dev/null && fail "the agent did not stop within 30 s of ctrl-c"
rc=0; wait "$apid" || rc=$?
apid=""
[ "$rc" -eq 0 ] || fail "the agent ended with status $rc"
echo "fs_job: the file job ended DONE with 4 sealed hits that open and a path record for every file"
