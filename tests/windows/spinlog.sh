#!/usr/bin/env bash
# The agent's "spinlog" command prints the trace ring that another process
# writes and holds open; a ring nobody holds prints only its count line.
#   spinlog.sh WINE AGENT_EXE WRITER_EXE
set -euo pipefail
wine=$1 agent=$2 writer=$3
work=$(mktemp -d)
wpid=""
cleanup() { exec 3>&- 2>/dev/null || true; [ -n "$wpid" ] && kill "$wpid" 2>/dev/null || true
            wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "spinlog: $*" >&2; for f in "$work"/*.out; do echo "--- $f" >&2; cat "$f" >&2; done; exit 1; }

"$wine" "$agent" spinlog >"$work/first.out" 2>&1 || fail "spinlog failed on a fresh ring"
[ "$(tr -d '\r' <"$work/first.out")" = "0 messages recorded" ] || fail "a fresh ring printed more than its count"

mkfifo "$work/in"
printf 'first record\nsecond: \303\274n\303\257code\n' >"$work/records.txt"
"$wine" "$writer" agent "$("$wine" winepath -w "$work/records.txt" 2>/dev/null | tr -d '\r')" <"$work/in" >"$work/writer.out" 2>&1 &
wpid=$!
exec 3>"$work/in"
for _ in $(seq 300); do grep -q written "$work/writer.out" && break
  kill -0 "$wpid" 2>/dev/null || fail "the writer ended"; sleep 0.1; done
grep -q written "$work/writer.out" || fail "the writer did not write in 30 s"

"$wine" "$agent" tracelog >"$work/print.out" 2>&1 || fail "spinlog failed"
tr -d '\r' <"$work/print.out" >"$work/lines.out"
[ "$(wc -l <"$work/lines.out")" -eq 3 ] || fail "not two records and a count"
line='^[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [0-9]{4} \.[0-9]{3} +[0-9]+\.[0-9]{3}    '
sed -n 1p "$work/lines.out" | grep -Eq "${line}first record\$" || fail "the first record is not printed"
sed -n 2p "$work/lines.out" | grep -Eq "${line}second: $(printf '\303\274n\303\257code')\$" || fail "the second record is not printed"
sed -n 3p "$work/lines.out" | grep -qx '2 messages recorded' || fail "the count line is wrong"
exec 3>&-
wait "$wpid" || fail "the writer failed"
wpid=""
echo "spinlog: printed the records another process wrote"
