#!/usr/bin/env bash
# The agent's file-system job beside its peers on the same data, same run:
# the chd_fs job end to end (real agent and development collector, through
# bench/fsjob/run.sh) with one scan agent and with "scan_agents" = auto,
# ripgrep on one thread and on every thread of the mask with a card-number
# regular expression, and the read limit (build/bin/read-limit: one thread
# reading every file in 1 MiB blocks). Each is pinned with taskset to the
# same CPUs, at each core count asked for; the page cache is warm for all.
#
#   bench/speed/run.sh [--build DIR] [--base DIR] [--corpus DIR] [--cores "2 all"]
#                      [--sets "many big dense dense_none"] [--agents "1 auto"]
#                      [--reps N] [--keep]
#
# --build   build folder with bin/tarvexagent, bin/tarvex-collector and
#           bin/read-limit (cmake --build build -j4 --target tarvexagent
#           tarvex-collector corva read-limit)
# --base    a second build folder (say, of the main branch) whose agent runs
#           alternately with --build's in the same run ("base agent")
# --corpus  made with bench/fsjob/gen_corpus.py --dense-files 1000 when
#           missing (default /tmp/tvx-speed-corpus; never in the repository)
# --cores   core counts: a number N (CPUs 0..N-1) or "all"
# --sets    many: 20,000 small files; big: 4 x 64 MiB; dense: 1,000 files
#           with a card number on nearly every line; dense_none: its twin
#           with every check digit wrong
# --agents  the job's scan_agents values to run
# --reps    runs of each measurement; the median is shown (default 3)
#
# Figures: files/s for the file sets, MB/s for big. The job's time is the
# collector's (first JOB_PROGRESS to DONE or the last record; the collector
# runs on the CPUs outside the mask, as a server on another host would); the
# peers' is their wall time. The agent's own scan phase (its log, "Scanning"
# to "Done!": every file answered) is shown in a table of its own. ccsrch is not a Debian package: it is run only when a
# ccsrch is on PATH.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="$ROOT/build"
BASE=""
CORPUS="/tmp/tvx-speed-corpus"
CORES="2 all"
SETS="many big dense dense_none"
AGENTS="1 auto"
REPS=3
KEEP=0
while (($#)); do
  case "$1" in
    --build) BUILD="$2"; shift 2 ;;
    --base) BASE="$2"; shift 2 ;;
    --corpus) CORPUS="$2"; shift 2 ;;
    --cores) CORES="$2"; shift 2 ;;
    --sets) SETS="$2"; shift 2 ;;
    --agents) AGENTS="$2"; shift 2 ;;
    --reps) REPS="$2"; shift 2 ;;
    --keep) KEEP=1; shift ;;
    -h|--help) sed -n '2,34p' "$0"; exit 0 ;;
    *) echo "speed: unknown argument '$1'; see --help" >&2; exit 2 ;;
  esac
done
die() { echo "speed: $*" >&2; exit 1; }

BUILD="$(cd "$BUILD" && pwd)"
READ_LIMIT="$BUILD/bin/read-limit"
for exe in tarvexagent tarvex-collector read-limit; do
  [[ -x "$BUILD/bin/$exe" ]] || die "no $BUILD/bin/$exe; build it with 'cmake --build $BUILD -j4 --target tarvexagent tarvex-collector corva read-limit'"
done
if [[ -n "$BASE" ]]; then
  BASE="$(cd "$BASE" && pwd)"
  [[ -x "$BASE/bin/tarvexagent" && -x "$BASE/bin/tarvex-collector" ]] || die "no tarvexagent/tarvex-collector in $BASE/bin"
fi
command -v rg > /dev/null || die "ripgrep (rg) is missing; scripts/install-deps installs it"
command -v taskset > /dev/null || die "taskset (util-linux) is missing"
case "$CORPUS" in "$ROOT"|"$ROOT"/*) die "the corpus must be outside the repository (got $CORPUS)";; esac

if [[ ! -d "$CORPUS/dense_none" || ! -s "$CORPUS/manifest.json" ]]; then
  echo "== Generating the corpus in $CORPUS"
  rm -rf "$CORPUS"
  python3 "$ROOT/bench/fsjob/gen_corpus.py" "$CORPUS" --seed 1 --dense-files 1000 \
    || die "gen_corpus.py failed writing $CORPUS; check free space"
fi

WORK="$(mktemp -d "${TMPDIR:-/tmp}/tvx-speed.XXXXXX")"
cleanup() { if ((KEEP)); then echo "(work folder kept: $WORK)"; else rm -rf "$WORK"; fi; }
trap cleanup EXIT
RES="$WORK/results.jsonl"
: > "$RES"

# A card-number shape (13-19 digits from an issuer's first digit); rg does
# no Luhn check, so it finds more than the agent reports.
REGEX='[3-6][0-9]{12,18}'
NPROC=$(nproc)
cpus_for() { [[ "$1" == all ]] && echo "0-$((NPROC - 1))" || echo "0-$(($1 - 1))"; }
ncpus_for() { [[ "$1" == all ]] && echo "$NPROC" || echo "$1"; }
record() {  # cores set tool seconds files bytes [hits]
  printf '{"cores":"%s","set":"%s","tool":"%s","seconds":%s,"files":%s,"bytes":%s,"hits":%s}\n' \
    "$1" "$2" "$3" "$4" "$5" "$6" "${7:-null}" >> "$RES"
}
timed() {  # cmd... -> seconds on stdout; the command's output goes to $WORK/out
  local t0=$EPOCHREALTIME
  "$@" > "$WORK/out" 2> /dev/null || true
  python3 -c "print($EPOCHREALTIME - $t0)"
}

echo "machine: $NPROC cores, load average $(cut -d' ' -f1-3 /proc/loadavg); shared with other work while measuring"
if command -v ccsrch > /dev/null; then HAVE_CCSRCH=1; else
  HAVE_CCSRCH=0
  echo "ccsrch: not a Debian package and not on PATH here: not measured"
fi

for cores in $CORES; do
  cpus=$(cpus_for "$cores"); n=$(ncpus_for "$cores")
  for set in $SETS; do
    dir="$CORPUS/$set"
    [[ -d "$dir" ]] || die "$CORPUS lacks $set/; delete $CORPUS to regenerate"
    echo "== $set on $n cores (CPUs $cpus)"
    "$READ_LIMIT" "$dir" > /dev/null  # warm the page cache
    read -r _ files _ bytes _ < <("$READ_LIMIT" "$dir")
    for ((r = 0; r < REPS; r++)); do
      s=$(timed taskset -c "$cpus" "$READ_LIMIT" "$dir")
      record "$cores" "$set" "read limit" "$s" "$files" "$bytes"
      for j in 1 "$n"; do
        s=$(timed taskset -c "$cpus" rg --no-config -j "$j" -uuu -a --count-matches --no-messages -e "$REGEX" "$dir")
        m=$(awk -F: '{s += $NF} END {print s + 0}' "$WORK/out")
        record "$cores" "$set" "rg -j$([[ $j == 1 ]] && echo 1 || echo N)" "$s" "$files" "$bytes" "$m"
      done
      if ((HAVE_CCSRCH)); then
        s=$(timed taskset -c "$cpus" ccsrch "$dir")
        record "$cores" "$set" "ccsrch" "$s" "$files" "$bytes"
      fi
    done
    for agents in $AGENTS; do
      for ((r = 0; r < REPS; r++)); do
        # This build and the base build by turns: both see the same load.
        for which in this ${BASE:+base}; do
          b="$BUILD"; label="agent"
          [[ "$which" == base ]] && { b="$BASE"; label="base agent"; }
          "$ROOT/bench/fsjob/run.sh" --build "$b" --corpus "$CORPUS" --sets "$set" --no-baselines \
            --scan-agents "$agents" --cpus "$cpus" --result-file "$WORK/job.jsonl" > "$WORK/job.out" 2>&1 \
            || { cat "$WORK/job.out"; die "the chd_fs job over $set failed"; }
          python3 - "$WORK/job.jsonl" "$cores" "$agents" "$label" >> "$RES" <<'PY'
import json, sys
last = json.loads(open(sys.argv[1]).read().splitlines()[-1])
if last["state"] != "DONE" or last["scanned"] != last["files"] - last["empty"]:
    print(f"speed: job over {last['set']} ended {last['state']}, scanned {last['scanned']} of {last['files']}", file=sys.stderr)
print(json.dumps({"cores": sys.argv[2], "set": last["set"], "tool": f"{sys.argv[4]}, scan_agents={sys.argv[3]}",
                  "seconds": last["seconds"], "files": last["files"], "bytes": last["bytes"],
                  "hits": last["hits"], "agent_seconds": last.get("agent_seconds")}))
PY
          grep -h "WARNING" "$WORK/job.out" || true
        done
      done
    done
  done
done

echo
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$RES" <<'PY'
import json, statistics, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
by = {}
for r in rows:
    by.setdefault((r["cores"], r["set"], r["tool"]), []).append(r)
def rate(rs):
    r = rs[0]
    s = statistics.median(x["seconds"] for x in rs)
    return (r["bytes"] / 1e6 / s if r["set"] == "big" else r["files"] / s), s
cores = list(dict.fromkeys(r["cores"] for r in rows))
sets = list(dict.fromkeys(r["set"] for r in rows))
tools = list(dict.fromkeys(r["tool"] for r in rows))
agents = [t for t in tools if t.startswith("agent")]
bases = {a: "base " + a for a in agents if "base " + a in tools}
short = lambda a: a.split("=")[1]
for c in cores:
    print(f"\n### {c} cores (median of {len(by[(c, sets[0], tools[0])])} runs; files/s, big: MB/s)\n")
    heads = [f"{short(a)} / {p}" for a in agents for p in ("rg -j1", "rg -jN", "read limit")]
    heads += [f"{short(a)}: this / base" for a in bases]
    print("| set | " + " | ".join(tools) + " | " + " | ".join(heads) + " |")
    print("|---" * (1 + len(tools) + len(heads)) + "|")
    for s in sets:
        got = {t: rate(by[(c, s, t)]) for t in tools if (c, s, t) in by}
        cells = [f"{got[t][0]:,.0f}" if t in got else "" for t in tools]
        for a in agents:
            for p in ("rg -j1", "rg -jN", "read limit"):
                cells.append(f"{got[a][0] / got[p][0]:.2f}x" if a in got and p in got else "")
        for a, b in bases.items():
            cells.append(f"{got[a][0] / got[b][0]:.2f}x" if a in got and b in got else "")
        print(f"| {s} | " + " | ".join(cells) + " |")
    # The agent's own scan phase: every file answered, by its log.
    phase = {}
    shown = agents + list(bases.values())
    for t in shown:
        for s in sets:
            secs = [x["agent_seconds"] for x in by.get((c, s, t), []) if x.get("agent_seconds")]
            if secs:
                r = by[(c, s, t)][0]
                m = statistics.median(secs)
                phase[(s, t)] = r["bytes"] / 1e6 / m if s == "big" else r["files"] / m
    if phase:
        print(f"\nThe agent's own scan phase (its log: \"Scanning\" to \"Done!\"), same runs:\n")
        print("| set | " + " | ".join(shown) + " | " +
              " | ".join(f"{short(a)} / {p}" for a in agents for p in ("rg -j1", "rg -jN")) + " |")
        print("|---" * (1 + len(shown) + 2 * len(agents)) + "|")
        for s in sets:
            peer = {p: rate(by[(c, s, p)])[0] for p in ("rg -j1", "rg -jN") if (c, s, p) in by}
            cells = [f"{phase[(s, a)]:,.0f}" if (s, a) in phase else "" for a in shown]
            cells += [f"{phase[(s, a)] / peer[p]:.2f}x" if (s, a) in phase and p in peer else ""
                      for a in agents for p in ("rg -j1", "rg -jN")]
            print(f"| {s} | " + " | ".join(cells) + " |")
    if "dense" in sets and "dense_none" in sets:
        for a in agents:
            if (c, "dense", a) in by and (c, "dense_none", a) in by:
                d, n = rate(by[(c, "dense", a)])[1], rate(by[(c, "dense_none", a)])[1]
                hits = by[(c, "dense", a)][0]["hits"]
                print(f"\n{a}: dense {d:.2f} s ({hits:,} hits, {hits / d:,.0f} hits/s) against its card-free twin {n:.2f} s: {d / n:.1f}x")
PY
