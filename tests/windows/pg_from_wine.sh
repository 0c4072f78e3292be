#!/usr/bin/env bash
# The Windows build's PostgreSQL client under Wine against a Linux server on
# 127.0.0.1: tvx-pgserve (the native test support) starts the server and
# writes its connection parameters; the Windows test program plants numbers
# and scans them; closing the helper's input stops the server.
#   pg_from_wine.sh PGSERVE WINE TEST_EXE
set -euo pipefail
pgserve=$1 wine=$2 exe=$3
work=$(mktemp -d)
pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$pid" ]; then
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "pg_from_wine: $*" >&2; echo "--- server helper" >&2; cat "$work/pg.out" >&2 || true
         echo "--- test output" >&2; cat "$work/test.out" >&2 || true; exit 1; }

mkfifo "$work/hold"
"$pgserve" "$work/connect.json" <"$work/hold" >"$work/pg.out" 2>&1 &
pid=$!
exec 3>"$work/hold"
for _ in $(seq 600); do
  [ -s "$work/connect.json" ] && break
  kill -0 "$pid" 2>/dev/null || fail "the server helper ended"
  sleep 0.1
done
[ -s "$work/connect.json" ] || fail "the server did not start in 60 s"

TVX_PG_CONNECT=$(cat "$work/connect.json") "$wine" "$exe" --gtest_filter='WinPostgres.*' \
  >"$work/test.out" 2>&1 || fail "the test program failed"
grep -q '^\[  PASSED  \] 1 test' "$work/test.out" || fail "the test did not pass"
if grep -q 'SKIPPED' "$work/test.out"; then fail "the test was skipped"; fi
cat "$work/test.out"
