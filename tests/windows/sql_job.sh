#!/usr/bin/env bash
# A "chd_sql" job of the Windows agent under Wine against the Linux
# collector over loopback: the job process scans an SQLite file holding
# planted card numbers; every hit arrives sealed and opens, the tables have
# their path records and the job ends DONE.
#   sql_job.sh COLLECTOR WINE AGENT_EXE
set -euo pipefail
collector=$1 wine=$2 agent=$3
# The agent's folders lie in Wine's temporary folder (see agent_loop.sh).
wintemp=$("$wine" cmd /c echo %TEMP% 2>/dev/null | tr -d '\r')
unixtemp=$("$wine" winepath -u "$wintemp" 2>/dev/null | tr -d '\r')
[ -d "$unixtemp" ] || { echo "sql_job: no Wine temporary folder ($wintemp)" >&2; exit 1; }
work=$(mktemp -d "$unixtemp/tvx_sql_job.XXXXXX")
fail() { echo "sql_job: $*" >&2; echo "--- agent output" >&2; cat "$work/agent.out" >&2 || true
         echo "--- collector output" >&2; tail -40 "$work/col.out" >&2 || true
         for l in "$work"/root/logs/*.log; do echo "--- $l" >&2; tail -20 "$l" >&2; done; exit 1; }
cpid="" apid=""
cleanup() {
  [ -n "$apid" ] && kill "$apid" 2>/dev/null || true
  [ -n "$cpid" ] && kill "$cpid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Published test numbers: a Visa and an Amex in their own columns, a
# Mastercard inside a note; a short value and a number column are not cards.
python3 - "$work/shop.db" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.executescript("""
CREATE TABLE orders(id INTEGER PRIMARY KEY, name TEXT, card TEXT, note TEXT, amount INTEGER);
INSERT INTO orders(name, card, note, amount) VALUES
  ('alice', '4111111111111111', 'short', 10),
  ('bob', NULL, 'paid with 5500-0000-0000-0004 yesterday', 20),
  ('carol', '378282246310005', NULL, 30);
CREATE TABLE "it's"(v TEXT);
INSERT INTO "it's" VALUES ('no card here');
""")
db.commit()
PY
umask 077
head -c 32 /dev/urandom | base64 | tr -d '\n' >"$work/hitpass.txt"
umask 022

cat >"$work/jobs.json" <<'JOBS'
{"win_sql": {"jid": "win_sql", "tmod": "chd_sql", "start": "now-60", "end": "now+3600",
             "prefs": {"path_reporter": {"allowed_statuses": ["connected", "connecterror", "scanned"]}},
             "parms": {"cmdline": "dbscan"}}}
JOBS
"$collector" --db "$work/results.db" --jobs "$work/jobs.json" --passphrase-file "$work/hitpass.txt" \
  --bind 127.0.0.1 --cmd-port 0 --hit-port 0 --ready-file "$work/ready" --exit-after-quiet 120 \
  >"$work/col.out" 2>&1 &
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
hit_passphrase_file = '$winwork\\hitpass.txt'
done_flush_wait = 5
[dirs]
root = '$winwork\\root'
temp = '$winwork\\temp'
[logging]
file_level = "DEBUG"
[db.shop]
dbtype = "sqlite3"
connect = { filename = '$winwork\\shop.db' }
CFG
TARVEX_AGENT_CFG="$winwork\\tarvexagent.cfg" "$wine" "$agent" run >"$work/agent.out" 2>&1 &
apid=$!

for _ in $(seq 900); do
  grep -q 'win_sql reached final state' "$work/col.out" && break
  kill -0 "$apid" 2>/dev/null || fail "the agent ended before its job did"; sleep 0.1; done
grep -q 'JOB_PROGRESS win_sql pstate=RUNNING' "$work/col.out" || fail "the job did not report RUNNING"
grep -q 'JOB_PROGRESS win_sql pstate=DONE' "$work/col.out" || fail "the job did not end DONE"
# The senders' linger time has passed once the job process ended.
sleep 1
kill -INT "$apid"
for _ in $(seq 300); do kill -0 "$apid" 2>/dev/null || break; sleep 0.1; done
apid=""
read -r hits opened paths <<<"$(python3 - "$work/results.db" <<'PY'
import sqlite3, sys
db = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True)
h = db.execute("SELECT count(*), coalesce(sum(opened), 0) FROM hits WHERE job = 'win_sql'").fetchone()
p = db.execute("SELECT group_concat(status || ':' || path, ',') FROM paths WHERE job = 'win_sql'").fetchone()
print(h[0], h[1], (p[0] or "").replace(" ", "_"))
PY
)"
[ "$hits" = 3 ] || fail "$hits hits arrived, not 3"
[ "$opened" = 3 ] || fail "$opened of the hits opened"
for rec in connected:shop scanned:shop/orders "scanned:shop/it's"; do
  case ",$paths," in *",$rec,"*) ;; *) fail "no path record $rec in $paths" ;; esac
done
grep -q '4111111111111111' "$work/agent.out" "$work"/root/logs/*.log && fail "a card number was logged"
echo "sql_job: the chd_sql job scanned the SQLite file in its job process, 3 hits sealed and opened, DONE"
