#!/usr/bin/env bash
# The agent as a Windows service under Wine, driven by its own commands:
# install, start (the service announces itself to the Linux collector on
# loopback, asks for its jobs and takes a dummy job), stop, remove. The
# service manager lives in a Wine prefix of this test's own, with a
# persistent wineserver that is ended when the test ends, whatever happens.
#   service.sh COLLECTOR WINE PREFIX_DIR AGENT_DIR
# AGENT_DIR holds tarvexagent.exe and libcorva.dll (a build's bin folder or
# an unpacked package).
set -euo pipefail
collector=$1 wine=$2 prefix=$3 agentdir=$4
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
wineserver=$(dirname "$(readlink -f "$wine")")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)

work=$(mktemp -d)
fail() { echo "service: $*" >&2
         for f in "$work"/*.out "$prefix/drive_c/tvxsvc/root/logs/tarvexagent.log"; do
           [ -f "$f" ] && { echo "--- $f" >&2; tail -60 "$f" >&2; }; done
         exit 1; }
cpid=""
cleanup() {
  # Never leave the service installed, nor anything running.
  "$wine" 'C:\tvxsvc\bin\tarvexagent.exe' stop >/dev/null 2>&1 || true
  "$wine" 'C:\tvxsvc\bin\tarvexagent.exe' remove >/dev/null 2>&1 || true
  "$wineserver" -k 2>/dev/null || true
  [ -n "$cpid" ] && kill "$cpid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The prefix is made once (about 10 s) and kept beside the build.
# Drive E: is a removable one, for the install warning.
if [ ! -f "$prefix/.tarvex-service-2" ]; then
  rm -rf "$prefix"; mkdir -p "$prefix"
  "$wine" wineboot --init >/dev/null 2>&1
  "$wine" reg add 'HKCU\Software\Wine' /v Version /d win10 /f >/dev/null 2>&1
  "$wine" reg add 'HKLM\Software\Wine\Drives' /v 'e:' /d floppy /f >/dev/null 2>&1
  "$wineserver" -w
  touch "$prefix/.tarvex-service-2"
fi
# The removable drive's folder, there before the system's drive manager starts.
rm -rf "$prefix/drive_c/tvxfloppy"; mkdir -p "$prefix/drive_c/tvxfloppy"
cp "$agentdir/tarvexagent.exe" "$agentdir/libcorva.dll" "$prefix/drive_c/tvxfloppy/"
ln -sfn ../drive_c/tvxfloppy "$prefix/dosdevices/e:"

# A fresh server: the system processes it starts now (the service manager,
# and through it the service) inherit this debug setting, under which Wine
# prints every event log entry on the first process's error output.
"$wineserver" -k 2>/dev/null || true
"$wineserver" -p
WINEDEBUG=-all,err+eventlog,warn+eventlog,trace+eventlog "$wine" reg query 'HKLM\Software' \
  >/dev/null 2>"$work/eventlog.out"

c=$prefix/drive_c
rm -rf "$c/tvxsvc"
mkdir -p "$c/tvxsvc/bin" "$c/ProgramData/Brinvale"
cp "$agentdir/tarvexagent.exe" "$agentdir/libcorva.dll" "$c/tvxsvc/bin/"
agent='C:\tvxsvc\bin\tarvexagent.exe'

cat >"$work/jobs.json" <<'JOBS'
{"svc_dummy": {"jid": "svc_dummy", "tmod": "dummy", "start": "now-60", "end": "now+3600",
               "prefs": {}, "parms": {"jobtime": 1}},
 "svc_abort": {"jid": "svc_abort", "tmod": "dummy", "start": "now-60", "end": "now+3600",
               "prefs": {}, "parms": {"jobtime": 60}},
 "svc_long": {"jid": "svc_long", "tmod": "dummy", "start": "now-60", "end": "now+3600",
              "prefs": {}, "parms": {"jobtime": 600}}}
JOBS
"$collector" --db "$work/results.db" --jobs "$work/jobs.json" --bind 127.0.0.1 \
  --cmd-port 0 --hit-port 0 --ready-file "$work/ready" --exit-after-quiet 120 \
  --abort-after svc_abort:8 >"$work/col.out" 2>&1 &
cpid=$!
for _ in $(seq 100); do [ -s "$work/ready" ] && grep -q hit_port "$work/ready" && break; sleep 0.1; done
cmd=$(sed -n 's/^cmd_port=//p' "$work/ready")
hit=$(sed -n 's/^hit_port=//p' "$work/ready")
[ -n "$cmd" ] && [ -n "$hit" ] || fail "the collector did not start"
# Where the service looks: the machine-wide data folder.
cat >"$c/ProgramData/Brinvale/tarvexagent.cfg" <<CFG
[agent]
server = "127.0.0.1"
cmd_port = $cmd
hit_port = $hit
[dirs]
root = 'C:\\tvxsvc\\root'
[logging]
file_level = "DEBUG"
CFG

run() { local name=$1; shift; local rc=0; "$wine" "$agent" "$@" >"$work/$name.out" 2>&1 || rc=$?; echo $rc; }

# From a removable drive: the warning, and the install goes on.
rc=0; "$wine" 'E:\tarvexagent.exe' install >"$work/floppy.out" 2>&1 || rc=$?
[ "$rc" = 0 ] || fail "install from a removable drive failed"
tr -d '\r' <"$work/floppy.out" | grep -qx 'Warning!  E: is of type DRIVE_REMOVABLE\.' \
  || fail "install from a removable drive did not warn"
grep -q 'Service installed' "$work/floppy.out" || fail "install from a removable drive did not go on"
"$wine" 'E:\tarvexagent.exe' remove >/dev/null 2>&1 || fail "removing the service installed from E: failed"

[ "$(run install install --startup manual)" = 0 ] || fail "install failed"
grep -q 'Warning!' "$work/install.out" && fail "install from the fixed drive warned"
grep -q 'Service installed' "$work/install.out" || fail "install did not say it installed"
"$wine" reg query 'HKLM\System\CurrentControlSet\Services\TarvexAgent' 2>&1 | tr -d '\r' >"$work/qc.out" \
  || fail "the service manager does not know the service"
grep -q 'Start *REG_DWORD *0x3' "$work/qc.out" || fail "the service is not started on demand"
grep -qi 'ImagePath.*"C:\\tvxsvc\\bin\\tarvexagent.exe"' "$work/qc.out" || fail "the service does not run this program"
grep -q 'DisplayName *REG_SZ *Tarvex Agent$' "$work/qc.out" || fail "the service has not its display name"
grep -q 'Description *REG_SZ *Tarvex Scan Agent$' "$work/qc.out" || fail "the service has not its description"
"$wine" reg query 'HKLM\System\CurrentControlSet\Services\EventLog\Application\TarvexAgent' \
  >"$work/source.out" 2>&1 || fail "no event log source was registered"
grep -qi 'EventMessageFile.*tarvexagent.exe' "$work/source.out" || fail "the event log source has no message file"
[ "$(run again install)" != 0 ] || fail "a second install succeeded"
grep -q 'Error installing service: .*(1073)' "$work/again.out" || fail "a second install did not say the service exists"
[ "$(run bad install --startup sometimes)" != 0 ] || fail "a bad --startup was taken"
grep -q -- '--startup takes manual, auto or disabled' "$work/bad.out" || fail "a bad --startup was not explained"

[ "$(run update update --startup auto)" = 0 ] || fail "update failed"
"$wine" reg query 'HKLM\System\CurrentControlSet\Services\TarvexAgent' /v Start 2>&1 | tr -d '\r' \
  | grep -q 'Start *REG_DWORD *0x2' || fail "update did not make the service start automatically"

[ "$(run start start)" = 0 ] || fail "start failed"
for _ in $(seq 600); do
  grep -q 'svc_dummy reached final state' "$work/col.out" \
    && grep -q 'svc_abort reached final state' "$work/col.out" && break
  sleep 0.1
done
grep -q 'AGENT_INFO' "$work/col.out" || fail "the service did not announce itself"
grep -q 'WHAT_JOBS -> YOUR_JOBS (3 jobs)' "$work/col.out" || fail "the service did not ask for its jobs"
grep -q 'JOB_PROGRESS svc_dummy pstate=DONE' "$work/col.out" || fail "the dummy job did not end DONE"
grep -q 'JOB_PROGRESS svc_abort pstate=USERABORT' "$work/col.out" || fail "the aborted job did not end USERABORT"
grep -q 'JOB_PROGRESS svc_long pstate=RUNNING' "$work/col.out" || fail "the long job is not running"
"$wine" sc query TarvexAgent >"$work/query.out" 2>&1
grep -q 'RUNNING' "$work/query.out" || fail "the service is not running after its job"

[ "$(run stop stop)" = 0 ] || fail "stop failed"
grep -q 'Service stopped' "$work/stop.out" || fail "stop did not say it stopped"
log=$c/tvxsvc/root/logs/tarvexagent.log
grep -q 'shutdown complete' "$log" || fail "the service's agent did not shut down in order"
# The job still running when the service stopped ends as ended by the agent.
for _ in $(seq 100); do grep -q 'svc_long reached final state' "$work/col.out" && break; sleep 0.1; done
grep -q 'JOB_PROGRESS svc_long pstate=EXITED' "$work/col.out" || fail "the running job did not end EXITED"
ps -eo args | grep -v grep | grep -qi 'tvxsvc.bin.tarvexagent' && fail "an agent or job process outlived the service"
[ "$(run stop2 stop)" != 0 ] || fail "stopping a stopped service succeeded"
grep -q '(1062)' "$work/stop2.out" || fail "stopping a stopped service did not say it is not running"

# What reached the event log: the start-up's banner, folder report and end.
ev() { tr -d '\r' <"$work/eventlog.out" | grep -c "^[0-9a-f]*:$1:eventlog:ReportEventW L\"$2" || true; }
[ "$(ev trace '\\nTarvex Agent 5\.')" -ge 1 ] || fail "the banner did not reach the event log"
[ "$(ev trace '\\nFolder paths:\\nINFO - Config file C:\\\\ProgramData')" -ge 1 ] \
  || fail "the folder report did not reach the event log"
[ "$(ev trace 'Tarvex agent shutting down"')" -ge 1 ] || fail "the shutdown did not reach the event log"

# A broken configuration: the service reports it as errors and ends by itself.
echo '[agent' >"$c/ProgramData/Brinvale/tarvexagent.cfg"
run broken start >/dev/null
for _ in $(seq 100); do "$wine" sc query TarvexAgent 2>/dev/null | grep -q STOPPED && break; sleep 0.1; done
"$wine" sc query TarvexAgent 2>/dev/null | grep -q STOPPED || fail "a service with a broken configuration kept running"
[ "$(ev err 'TarvexAgent: Problem with config file or service startup"')" -ge 1 ] \
  || fail "the configuration problem did not reach the event log as an error"
[ "$(ev err '[A-Za-z]*: .*\\n\\nDuring: config load')" -ge 1 ] \
  || fail "the configuration error report (error line first) did not reach the event log"

[ "$(run remove remove)" = 0 ] || fail "remove failed"
"$wine" reg query 'HKLM\System\CurrentControlSet\Services\EventLog\Application\TarvexAgent' \
  >/dev/null 2>&1 && fail "the event log source outlived the service"
[ "$(run gone start)" != 0 ] || fail "a removed service started"
grep -q '(1060)' "$work/gone.out" || fail "a removed service is still known"
echo "service: installed, started (announced, ran a dummy job to DONE, an abort), stopped (the running job EXITED), reported to the event log, removed"
