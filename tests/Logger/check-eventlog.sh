#!/usr/bin/env bash
# Event-log entries of a host, as Wine reports them. Wine's event log keeps
# nothing to read back; its advapi stubs print each call's arguments and its
# eventlog channel prints the insertion string, by event type (error: err,
# warning: warn, information: trace).
#   check-eventlog.sh WINE_RUN HOST_EXE
set -euo pipefail
wine_run=$1 host=$2
output=$(WINEDEBUG="-all,fixme+advapi,+eventlog" "$wine_run" "$host" eventlog 2>&1) || {
  echo "host failed:"; echo "$output"; exit 1; }

# One line per call: the API, then type, category, event id, user SID,
# string count and data size, and whether a data pointer came with them.
# Wine's ReportEventA passes on to ReportEventW; that inner call is dropped.
observed=$(awk '
  /fixme:advapi:RegisterEventSource[AW]/ {
    if (inner_register) { inner_register = 0; next }
    match($0, /RegisterEventSource[AW]/); api = substr($0, RSTART, RLENGTH)
    sub(/.*RegisterEventSource[AW] \(/, ""); sub(/\): stub.*/, ""); print api " " $0
    inner_register = (api == "RegisterEventSourceA"); next }
  /fixme:advapi:ReportEvent[AW]/ {
    if (inner_report) { inner_report = 0; next }
    match($0, /ReportEvent[AW]/); api = substr($0, RSTART, RLENGTH)
    sub(/.*ReportEvent[AW] \(/, ""); sub(/\): stub.*/, ""); n = split($0, f, ",")
    data = (f[9] ~ /^0+$/) ? "no data" : "data"
    sid = (f[5] ~ /^0+$/) ? "none" : f[5]
    print api " type=" f[2] " category=" f[3] " id=" f[4] " sid=" sid " strings=" f[6] " size=" f[7] " " data
    inner_report = (api == "ReportEventA"); next }
  /fixme:advapi:DeregisterEventSource/ { print "DeregisterEventSource"; next }
  /:eventlog:ReportEventW/ { split($0, p, ":"); sub(/^[^"]*/, ""); print p[2] " " $0 }
' <<<"$output")

expected='RegisterEventSourceW (null),L"OstrelLog"
ReportEventW type=0x0004 category=0x0000 id=0x00000001 sid=none strings=0x0001 size=0x0000012c data
trace "information record 3"
DeregisterEventSource
RegisterEventSourceA (null),"OstrelLog"
ReportEventA type=0x0002 category=0x0000 id=0x00000001 sid=none strings=0x0001 size=0x00000000 no data
warn "warning record narrow"
DeregisterEventSource
RegisterEventSourceW (null),L"OstrelLog"
ReportEventW type=0x0001 category=0x0000 id=0x00000001 sid=none strings=0x0001 size=0x00000000 no data
err "error record"
DeregisterEventSource
RegisterEventSourceA (null),"OstrelLog"
ReportEventA type=0x0001 category=0x0000 id=0x00000001 sid=none strings=0x0001 size=0x00000005 data
err "fatal record"
DeregisterEventSource
RegisterEventSourceW (null),L"OstrelLog"
ReportEventW type=0x0004 category=0x0000 id=0x00000001 sid=none strings=0x0001 size=0x00000000 no data
trace "debug record converted"
DeregisterEventSource
RegisterEventSourceW (null),L"OstrelLog"
ReportEventW type=0x0004 category=0x0000 id=0x00000001 sid=none strings=0x0001 size=0x00000000 no data
trace "length without bytes"
DeregisterEventSource'

if [ "$observed" != "$expected" ]; then
  echo "event-log calls differ from what was expected:"
  diff <(echo "$expected") <(echo "$observed") || true
  echo "--- Wine reported:"; echo "$output"
  exit 1
fi
echo "six event-log entries as expected"
