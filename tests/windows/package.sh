#!/usr/bin/env bash
# The Windows package: scripts/package-windows makes the zip from the build,
# it unpacks to the agent's folder, and the agent and its tools run from
# there under Wine.
#   package.sh SOURCE_DIR BUILD_DIR WINE
set -euo pipefail
src=$1 build=$2 wine=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package: $*" >&2; for f in "$work"/*.out; do echo "--- $f" >&2; cat "$f" >&2; done; exit 1; }

"$src/scripts/package-windows" "$build" "$work/agent.zip" >"$work/pack.out" 2>&1 || fail "packing failed"
mkdir "$work/unpacked"
(cd "$work/unpacked" && cmake -E tar xf "$work/agent.zip") || fail "the zip does not unpack"
dir=$work/unpacked/tarvexagent
(cd "$dir" && find . -type f | LC_ALL=C sort) >"$work/files.out"
for f in ./tarvexagent.exe ./libcorva.dll ./tarvexagent.cfg.sample ./README-windows.txt \
         ./ext-plugins/vss/tvss_SHINY_AMD64.exe; do
  grep -qx "$f" "$work/files.out" || fail "the package lacks $f"
done
# Nothing of the tests goes out with the product.
grep -q 'test_\|spinlog_writer' "$work/files.out" && fail "the package holds test programs"
grep -q 'tarvexagent.exe install' "$dir/README-windows.txt" || fail "the notes do not say how to install the service"

"$wine" "$dir/tarvexagent.exe" >"$work/usage.out" 2>&1 || fail "the usage ended with an error"
tr -d '\r' <"$work/usage.out" | grep -q '^    install      - Add service to windows service control manager $' \
  || fail "the unpacked agent does not offer the service commands"
"$wine" "$dir/tarvexagent.exe" dbtypes >"$work/dbtypes.out" 2>&1 || fail "dbtypes ended with an error"
tr -d '\r' <"$work/dbtypes.out" | grep -q '^Available database types:$' || fail "dbtypes listed nothing"
# The shadow-copy tool runs from its place; Wine has no shadow-copy service.
rc=0; "$wine" "$dir/ext-plugins/vss/tvss_SHINY_AMD64.exe" C >"$work/tvss.out" 2>&1 || rc=$?
[ "$rc" -ne 0 ] && tr -d '\r' <"$work/tvss.out" | grep -q '^ERROR 0x80004001 CreateVssBackupComponents$' \
  || fail "the shadow-copy tool did not answer as it does under Wine"
echo "package: unpacked, the agent and its shadow-copy tool run from the folder"
