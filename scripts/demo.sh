#!/usr/bin/env bash
# Builds the library and the kdconf tool (nothing else) and shows the tool at
# work on a scratch copy of examples/root, so the repository stays as it is.
# The build directory is build-demo/ unless KDCONF_BUILD_DIR names another;
# the build's output goes to a log there, shown only when the build fails.
# KEEP=1 keeps the scratch root afterwards (its path is printed).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KDCONF_BUILD_DIR:-build-demo}
jobs=$(nproc 2>/dev/null || echo 2)

./scripts/setup.sh build
mkdir -p "$build"
log=$build/demo-build.log
printf 'Building the library and the kdconf tool in %s (output in %s) ...\n' "$build" "$log"
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
         -DKDCONF_BUILD_TESTS=OFF -DKDCONF_BUILD_DOCS=OFF &&
       cmake --build "$build" -j"$jobs" --target kdconf kdconf_tool; } >"$log" 2>&1; then
  tail -n 30 "$log" >&2
  printf '\nThe build failed; its whole output is in %s\n' "$log" >&2
  exit 1
fi
tool=$(cd "$build/tools" && pwd)/kdconf

work=$(mktemp -d "${TMPDIR:-/tmp}/kdconf-demo.XXXXXX")
if [ "${KEEP:-0}" = 1 ]; then
  trap 'printf "\nKept the scratch root %s\n" "$work/root"' EXIT
else
  trap 'rm -rf "$work"' EXIT
fi
cp -R examples/root "$work/root"
export KD_CFG_ROOT="$work/root"
unset KDCONF_DEBUG
cd "$KD_CFG_ROOT"

kdconf() { "$tool" "$@"; }
step() { printf '\n== %s\n' "$*"; }
# Prints a command line, then runs it; a failing command shows its status.
show() {
  local shown="" a
  for a in "$@"; do
    case $a in
      *[!A-Za-z0-9_./:=,@%+-]*) shown+=" '${a//\'/\'\\\'\'}'" ;;
      *) shown+=" $a" ;;
    esac
  done
  printf '$%s\n' "$shown"
  local rc=0
  "$@" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ]; then printf '(exit status %d)\n' "$rc"; fi
}

printf '\nConfiguration root: %s (a copy of examples/root)\n' "$KD_CFG_ROOT"

step "A guarded read"
show kdconf get system.xml system hostname

step "A guarded write: the file is saved and signed again"
show kdconf set system.xml system hostname edge-gw-02
show kdconf get system.xml system hostname

step "A value from standard input, line feeds and all"
printf "\$ printf 'Rack 7\\\\nHall C' | kdconf set system.xml system location -\n"
printf 'Rack 7\nHall C' | kdconf set system.xml system location -
show kdconf show system.xml system
show kdconf get --json system.xml system hostname

step "A batch of edits from standard input, applied in one pass"
edits='system location Rack 7, Hall C\nlog level debug\n'
printf "\$ printf '%s' | kdconf apply system.xml\n" "$edits"
printf "$edits" | kdconf apply system.xml
show kdconf get system.xml system location
show kdconf get system.xml log level

step "Changing the shape of a file: a new key, a group removed"
show kdconf set --create system.xml log rotate weekly
show kdconf delete system.xml console
show kdconf show system.xml

step "A new file, created signed, and one removed with its signature"
show kdconf create services/dns.xml config
show kdconf set --create services/dns.xml resolver server 192.0.2.53
show kdconf show services/dns.xml
show kdconf remove services/dns.xml
show kdconf get services/dns.xml resolver server

step "Lists: a group that occurs more than once, by position"
show kdconf create network/firewall.xml firewall
show kdconf add network/firewall.xml rule port 22 proto tcp action accept
show kdconf add network/firewall.xml rule port 443 proto tcp action accept
show kdconf add network/firewall.xml rule port 23 proto tcp action drop
show kdconf move network/firewall.xml 'rule[3]' 1
show kdconf set network/firewall.xml 'rule[2]' port 8022
show kdconf delete network/firewall.xml 'rule[-1]'
show kdconf show network/firewall.xml

step "A change, as kdconf watch reports it"
printf '$ kdconf watch --once --entries system.xml &\n'
kdconf watch --once --entries system.xml >"$work/watch.out" 2>&1 &
watcher=$!
sleep 0.5
show kdconf set system.xml system contact ops@example.net
wait "$watcher" || true
cat "$work/watch.out"

step "Export every file, and import the export into an empty root"
printf '$ kdconf export > backup.json\n'
kdconf export >"$work/backup.json"
printf '(%s bytes: every file with its exact bytes, MD2 digest and state)\n' "$(wc -c <"$work/backup.json")"
mkdir "$work/empty"
show kdconf --root "$work/empty" import "$work/backup.json"
show kdconf --root "$work/empty" verify

step "What differs between the device and the export"
show kdconf set system.xml log level warning
show kdconf diff --export "$work/backup.json" system.xml

step "Every configuration file against its signature (STATE<TAB>NAME)"
show kdconf verify

step "A file changed behind the library's back"
show sed -i 's|<port>161</port>|<port>1161</port>|' services/snmp.xml
show kdconf verify --table
show kdconf get services/snmp.xml agent port

step "Questions to the product specification"
show kdconf prodspec card 3.1.0.0 0x1a description
show kdconf prodspec find EG3200-LC48
show kdconf prodspec info 1 sysdescr ENGLISH
show kdconf prodspec compatible 310 320
