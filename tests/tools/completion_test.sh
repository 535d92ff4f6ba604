#!/usr/bin/env bash
# Loads the bash completion of kdconf in bash and checks what it offers for
# a few command lines against a scratch configuration root; with the tool,
# the groups and keys of a file, and that it offers every command `kdconf
# --help` lists.
# Usage: completion_test.sh COMPLETION EXAMPLES_ROOT [TOOL COMMAND...]
set -euo pipefail
completion=$1
examples=$2
shift 2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp -R "$examples" "$scratch/root"
touch "$scratch/root/system.xml.kdconf-tmp"
root=$scratch/root

# shellcheck source=/dev/null
source "$completion"
status=0
# expect "WORDS..." "OFFERED..." (the last word is the one being completed)
expect() {
  local -a line
  read -r -a line <<<"$1"
  if [[ -z $1 || $1 == *" " ]]; then line+=(""); fi
  COMP_WORDS=(kdconf "${line[@]}")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  # Completion functions run without errexit, as bash runs them.
  set +e
  _kdconf
  set -e
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//')
  if [ "$got" != "$2" ]; then
    echo "FAIL: kdconf $1<TAB>: offered \"$got\", expected \"$2\""
    status=1
  fi
}
unset KD_CFG_ROOT
expect "se" "set"
expect "--root $root get " "network/ services/ system.xml"
expect "--root $root get net" "network/"
expect "--root $root show network/v" "network/vlan.xml"
expect "check --root $root system.xml s" "services/ system.xml"
expect "prodspec c" "card compatible"
expect "keyval " "get set"
expect "help prodspec d" "descriptor"
expect "verify --t" "--table"
expect "md2sum --st" "--status --strict"
KD_CFG_ROOT=$root expect "sign services/" "services/ntp.xml services/snmp.xml"
expect "--root $root export network/vlan.xml s" "services/ system.xml"
expect "--root $root diff system.xml network/" "network/interfaces.xml network/vlan.xml"
expect "--root $root diff system.xml system.xml " ""
expect "watch --e" "--entries --exec"
expect "diff --e" "--export"
expect "import --dr" "--dry-run"
expect "import $root/sig/system.xml" "$root/sig/system.xml.sig"
expect "--root $root diff --export $root/sig/system.xml" "$root/sig/system.xml.sig"
expect "--root $root watch --exec true s" "services/ system.xml"

if [ $# -gt 0 ]; then
  # The completion runs the command being completed (kdconf) for the groups
  # and keys of a file.
  kdconf_command=("$@")
  kdconf() { "${kdconf_command[@]}" "$@"; }
  cat >"$root/rules.xml" <<'EOF'
<?xml version="1.0"?>
<firewall>
  <rule><port>22</port><note>"x": "y"
  "fake": here</note></rule>
  <rule><port>443</port><proto>tcp</proto></rule>
  <empty/>
</firewall>
EOF
  kdconf --root "$root" sign rules.xml
  expect "--root $root get system.xml " "console log system"
  expect "--root $root set system.xml log " "facility level remote"
  expect "--root $root delete system.xml sy" "system"
  expect "--root $root get rules.xml " "empty rule rule["
  expect "--root $root get rules.xml ru" "rule rule["
  expect "--root $root delete rules.xml rule " "note port proto"
  expect "--root $root delete rules.xml rule[2] " "port proto"
  expect "--root $root move rules.xml r" "rule rule["
  expect "--root $root show rules.xml rule " ""
  expect "--root $root get nosuch.xml " ""
  expect "set --cr" "--create"
  expect "set --ap" "--append"
  expect "show --a" "--arrays"
  expect "apply --" "--confirm --debug --dry-run --help --if-md2 --json --root --version --wait"
  KD_CFG_ROOT=$root expect "set system.xml console t" "timeout"
  expect "stage " "add delete move set"
  expect "--root $root stage --session s1 set rules.xml ru" "rule rule["
  expect "--root $root stage delete rules.xml rule[2] " "port proto"
  expect "commit --" "--confirm --debug --help --root --session --version --wait"

  listed=$("$@" --help | sed -n '/^Commands:/,/^$/p' | awk 'NF > 1 { print $1 }' | sort | tr '\n' ' ' | sed 's/ $//')
  expect "" "$listed"
fi
[ $status = 0 ] && echo "OK"
exit $status
