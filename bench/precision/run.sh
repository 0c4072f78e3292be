#!/usr/bin/env bash
# Precision on real data: "chd_fs" jobs of the real agent (with the
# development collector as the server, on loopback) over trees every Debian
# machine has and that hold no card number (/usr/share, /usr/include, the
# Python standard library), counting what is reported there (every report is
# false) per GB; in the same run, the recall of planted corpora with a
# manifest of every planted number, scanned by the same jobs.
#
#   bench/precision/run.sh [--build DIR] [--trees "DIR..."] [--planted "DIR..."]
#                          [--limit SECS] [--keep] [--list N]
#
# --build    build folder holding bin/tarvexagent, bin/tarvex-collector and
#            bin/libcorva.so (default build/)
# --trees    card-free trees (default: /usr/share /usr/include and the
#            newest /usr/lib/python3.N, Debian's Python standard library)
# --planted  corpora made by a labelled-corpus generator: each holds
#            manifest.json ({"true": [{"file": relative path, "pan": digits},
#            ...]}) and the set folders its files name; default: the
#            bench/fsjob/gen_corpus.py corpus in /tmp/tvx-fsjob-corpus, made
#            when missing; its sets "many" and "big" are scanned
# --limit    seconds one job may take (default 3600)
# --list     reports listed per tree, masked, with their file (default 30)
# --keep     keep the work folder (logs, results databases)
#
# Hits are matched to planted numbers by file, length, first six and last
# four digits of the PAN (the collector keeps only the masked number).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="$ROOT/build"
TREES=""
PLANTED=""
LIMIT=3600
KEEP=0
LIST=30
while (($#)); do
  case "$1" in
    --build) BUILD="$2"; shift 2 ;;
    --trees) TREES="$2"; shift 2 ;;
    --planted) PLANTED="$2"; shift 2 ;;
    --limit) LIMIT="$2"; shift 2 ;;
    --list) LIST="$2"; shift 2 ;;
    --keep) KEEP=1; shift ;;
    -h|--help) sed -n '2,26p' "$0"; exit 0 ;;
    *) echo "precision: unknown argument '$1'; see --help" >&2; exit 2 ;;
  esac
done
if [[ -z "$TREES" ]]; then
  # Debian's own Python standard library (not a python3 of another origin)
  TREES="/usr/share /usr/include $(ls -d /usr/lib/python3.[0-9]* 2>/dev/null | sort -V | tail -1)"
fi
if [[ -z "$PLANTED" ]]; then
  PLANTED=/tmp/tvx-fsjob-corpus
  if [[ ! -s "$PLANTED/manifest.json" ]]; then
    echo "== Generating the planted corpus in $PLANTED"
    rm -rf "$PLANTED"
    python3 "$ROOT/bench/fsjob/gen_corpus.py" "$PLANTED" --seed 1
  fi
fi

source "$ROOT/bench/fsjob/job.sh"
# 13-19 digits, or printed in 4-4-4-4 (to 4-4-4-4-3) or 4-6-4/4-6-5 groups
CARD_RE='\b(?:[0-9]{13,19}|[0-9]{4}(?:[ -][0-9]{4}){2}[ -][0-9]{1,4}(?:[ -][0-9]{1,3})?|[0-9]{4}[ -][0-9]{6}[ -][0-9]{4,5})\b'

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "agent: $AGENT; $(python3 -c 'import ctypes,sys; l=ctypes.CDLL(sys.argv[1]); l.LibraryVersionStr.restype=ctypes.c_char_p; print(l.LibraryVersionStr().decode())' "$BUILD/bin/libcorva.so" 2>/dev/null || echo 'libcorva version unknown')"

n=0
for tree in $TREES; do
  [[ -d "$tree" ]] || { echo "== $tree: no such folder, skipped"; continue; }
  n=$((n + 1))
  name="tree$n"
  echo "== Plain read of $tree (warm cache)"
  read -r psecs pfiles pbytes < <(plain_read "$tree")
  echo "  $pfiles files, $pbytes bytes: cat $psecs s"
  if command -v rg > /dev/null; then
    # A regex peer: what a card-number pattern finds in the same files
    # (compressed ones opened), and how many of those pass the check digit.
    rg -uu -z -o -I -N --no-filename -e "$CARD_RE" "$tree" 2>/dev/null | python3 -c '
import sys
def luhn(s):
    d = [int(c) for c in s if c.isdigit()]
    return sum(x if i % 2 == 0 else (2 * x - 9 if x > 4 else 2 * x) for i, x in enumerate(reversed(d))) % 10 == 0
m = [l.strip() for l in sys.stdin]
print(f"  RESULT {sys.argv[1]} regex: {len(m)} matches of the card-number pattern, {sum(map(luhn, m))} pass the check digit")
' "$tree"
  fi
  echo "== chd_fs job over $tree"
  run_job "$name" "$tree"
  python3 - "$name" "$WORK/$name/results.db" "$tree" "$pfiles" "$pbytes" "$psecs" "$WALL" "$LIST" <<'PY'
import collections, sqlite3, sys
from datetime import datetime
name, db, tree, pfiles, pbytes, psecs, wall, nlist = sys.argv[1:9]
pfiles, pbytes, psecs, wall, nlist = int(pfiles), int(pbytes), float(psecs), float(wall), int(nlist)
c = sqlite3.connect(db)
q = lambda sql, *a: c.execute(sql, a).fetchall()
ts = lambda s: datetime.strptime(s, "%Y-%m-%d %H:%M:%S.%f")
prog = q("select received, pstate from job_progress where jid = ? order by id", name)
state = (q("select pstate from job_state where jid = ?", name) or [["?"]])[0][0]
done = [r for r in prog if r[1] == "DONE"]
end = done[0][0] if done else prog[-1][0]
last = q("select max(received) from messages where channel = 'hit'")[0][0] or end
secs = max((max(ts(end), ts(last)) - ts(prog[0][0])).total_seconds(), 1e-3)
if state != "DONE":
    print(f"  WARNING: job {name} ended {state}, not DONE: its figures say nothing (see --keep)")
statuses = dict(q("select status, count(*) from paths where status <> 'folder' group by status"))
hits = q("select ctx, lineno, typ, val_masked from hits where job = ? order by ctx, lineno", name)
distinct = len({(h[0], h[3]) for h in hits})
gb = pbytes / 1e9
print(f"  job {name}: state {state}; path statuses {statuses}")
print(f"  RESULT {tree}: {pfiles} files, {pbytes / 1e6:.1f} MB; reported {len(hits)} "
      f"({distinct} distinct numbers per file) = {len(hits) / gb:.1f} per GB; "
      f"job {secs:.1f} s = {pbytes / 1e6 / secs:.1f} MB/s (wall {wall:.1f} s); cat {psecs:.2f} s")
per_file = collections.Counter(h[0] for h in hits)
for path, k in per_file.most_common(nlist):
    masked = sorted({h[3] for h in hits if h[0] == path})
    print(f"    {k:5d}  {path}  {' '.join(masked[:4])}{' ...' if len(masked) > 4 else ''}")
PY
done

for corpus in $PLANTED; do
  [[ -s "$corpus/manifest.json" ]] || { echo "== $corpus: no manifest.json, skipped"; continue; }
  sets=$(python3 -c "import json,sys; print(' '.join(sorted({t['file'].split('/')[0] for t in json.load(open(sys.argv[1]))['true']})))" "$corpus/manifest.json")
  for set in $sets; do
    n=$((n + 1))
    name="planted$n"
    echo "== chd_fs job over $corpus/$set (planted)"
    run_job "$name" "$corpus/$set"
    python3 - "$name" "$WORK/$name/results.db" "$corpus" "$set" <<'PY'
import collections, json, os, re, sqlite3, sys
name, db, corpus, set_ = sys.argv[1:5]
c = sqlite3.connect(db)
want = collections.Counter()
for t in json.load(open(os.path.join(corpus, "manifest.json")))["true"]:
    if t["file"].split("/")[0] == set_:
        p = t["pan"]
        want[(os.path.join(corpus, t["file"]), len(p), p[:6], p[-4:])] += 1
got = collections.Counter()
for ctx, masked in c.execute("select ctx, coalesce(nullif(val_masked, ''), smatch) from hits where job = ?", (name,)):
    # track 2 has only its masked match: ";PAN=YYMM..."
    pan = re.match(r";?([0-9*]*)", masked).group(1)
    got[(ctx, len(pan), pan[:6], pan[-4:])] += 1
found = sum(min(v, got[k]) for k, v in want.items())
extra = sum(max(0, v - want[k]) for k, v in got.items())
planted = sum(want.values())
statuses = dict(c.execute("select status, count(*) from paths where status <> 'folder' group by status"))
print(f"  path statuses {statuses}")
print(f"  RESULT {corpus}/{set_}: planted {planted}, found {found}: recall {found / planted:.4f}; "
      f"other reports {extra}")
PY
  done
done
