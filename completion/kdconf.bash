# bash completion for kdconf: commands, questions, options, the
# configuration names below the root (--root DIR on the line, else
# $KD_CFG_ROOT, else /kd_cfg), and the groups and keys of the named file.  Installed as
# share/bash-completion/completions/kdconf; needs nothing but bash.

_kdconf_names() {
  # Configuration files below the root, relative to it, starting with $1;
  # sig/, prodspec/ and temporary files left out.
  local root=$1 cur=$2 dir prefix f
  dir=$root
  prefix=
  if [[ $cur == */* ]]; then
    prefix=${cur%/*}/
    dir=$root/${cur%/*}
  fi
  [[ -d $dir ]] || return
  for f in "$dir"/*; do
    [[ -e $f || -L $f ]] || continue
    f=${f##*/}
    [[ -z $prefix && ( $f == sig || $f == prodspec ) ]] && continue
    [[ $f == *.kdconf-tmp* ]] && continue
    if [[ -d $dir/$f ]]; then
      [[ $prefix$f/ == "$cur"* ]] && COMPREPLY+=("$prefix$f/")
    elif [[ $prefix$f == "$cur"* ]]; then
      COMPREPLY+=("$prefix$f")
    fi
  done
}

_kdconf_members() {
  # The groups of configuration file $3 (no $4), or the keys of its group $4
  # (GROUP or GROUP[N]), starting with $5, as `$1 show --json` lists them.
  # Its output has one member per line, a group at two blanks' indentation,
  # a key deeper; a value's quotes are escaped, so a value line never looks
  # like a name.  A name that occurs more than once holds an array there
  # ("NAME": [): it is offered as NAME[ too, for a position.
  local tool=$1 root=$2 cfg=$3 group=$4 cur=$5 line name at out
  local member='^  "([^"\\]*)": (.)'
  [[ -n $group ]] && member='^    +"([^"\\]*)": (.)'
  local -A seen=()
  out=$("$tool" --root "$root" --wait 0 show --json "$cfg" ${group:+"$group"} 2>/dev/null) || return
  while IFS= read -r line; do
    if [[ $line =~ $member ]]; then
      name=${BASH_REMATCH[1]}
      at="$name["
      if [[ ${BASH_REMATCH[2]} == "[" && $at == "$cur"* && -z ${seen[$at]-} ]]; then
        seen[$at]=1
        COMPREPLY+=("$at")
      fi
      [[ $name == "$cur"* && -z ${seen[$name]-} ]] || continue
      seen[$name]=1
      COMPREPLY+=("$name")
    fi
  done <<<"$out"
}

_kdconf() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local commands="get set show delete add move apply create remove sign check verify md2sum keyval prodspec identity export import diff watch recover confirm rollback stage changes revert commit help"
  local questions="card descriptor lang oidpre oidtree series info global compatible find"
  local global="--root --wait --debug --help --version"
  local root=${KD_CFG_ROOT:-/kd_cfg} i w
  local -a words=()
  COMPREPLY=()

  # The words so far without the options (and the values of --root/--wait).
  for ((i = 1; i < COMP_CWORD; i++)); do
    w=${COMP_WORDS[i]}
    case $w in
      # bash splits --root=DIR into --root, = and DIR.
      --root)
        if [[ ${COMP_WORDS[i + 1]-} == = ]]; then ((i++)); fi
        root=${COMP_WORDS[i + 1]-}
        ((i++))
        ;;
      --root=*) root=${w#--root=} ;;
      --wait | --export | --exec | --session | --confirm | --if-md2)
        if [[ ${COMP_WORDS[i + 1]-} == = ]]; then ((i++)); fi
        ((i++))
        ;;
      -*) ;;
      *) words+=("$w") ;;
    esac
  done
  root=${root/#\~/$HOME}

  if [[ $prev == = && $COMP_CWORD -ge 2 ]]; then prev=${COMP_WORDS[COMP_CWORD - 2]}; fi
  case $prev in
    --root) compopt -o dirnames 2>/dev/null || true; COMPREPLY=($(compgen -d -- "$cur")); return ;;
    --wait) COMPREPLY=($(compgen -W "0 1 5 10 30 60" -- "$cur")); return ;;
    --export) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --exec) COMPREPLY=($(compgen -c -- "$cur")); return ;;
  esac

  local command=${words[0]-} options=$global
  case $command in
    get) options+=" --json" ;;
    show) options+=" --json --arrays" ;;
    set) options+=" --create --append --dry-run --if-md2" ;;
    delete | add | move) options+=" --dry-run --if-md2" ;;
    apply) options+=" --json --dry-run --if-md2 --confirm" ;;
    check | verify) options+=" --json --table" ;;
    md2sum) options+=" --check --quiet --status --strict --warn --ignore-missing" ;;
    export) options+=" --include-invalid" ;;
    import) options+=" --dry-run --prune --include-invalid --if-md2 --confirm" ;;
    diff) options+=" --export" ;;
    watch) options+=" --entries --json --exec --once" ;;
    stage) options+=" --session --create --append" ;;
    changes | revert) options+=" --session" ;;
    commit) options+=" --session --confirm" ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    return
  fi

  local n=${#words[@]}
  case $command in
    "") COMPREPLY=($(compgen -W "$commands" -- "$cur")) ;;
    help)
      if ((n == 1)); then
        COMPREPLY=($(compgen -W "$commands" -- "$cur"))
      elif ((n == 2)) && [[ ${words[1]} == prodspec ]]; then
        COMPREPLY=($(compgen -W "$questions" -- "$cur"))
      fi
      ;;
    get | set | show | delete)
      if ((n == 1)); then
        _kdconf_names "$root" "$cur"
      elif ((n == 2)); then
        _kdconf_members "${COMP_WORDS[0]}" "$root" "${words[1]}" "" "$cur"
      elif ((n == 3)) && [[ $command != show ]]; then
        _kdconf_members "${COMP_WORDS[0]}" "$root" "${words[1]}" "${words[2]}" "$cur"
      fi
      ;;
    add | move)
      if ((n == 1)); then
        _kdconf_names "$root" "$cur"
      elif ((n == 2)); then
        _kdconf_members "${COMP_WORDS[0]}" "$root" "${words[1]}" "" "$cur"
      fi
      ;;
    apply | create | remove) ((n == 1)) && _kdconf_names "$root" "$cur" ;;
    sign | check | export | watch) _kdconf_names "$root" "$cur" ;;
    diff) ((n <= 2)) && _kdconf_names "$root" "$cur" ;;
    keyval)
      if ((n == 1)); then
        COMPREPLY=($(compgen -W "get set" -- "$cur"))
      elif ((n == 2)); then
        COMPREPLY=($(compgen -f -- "$cur"))
      fi
      ;;
    stage)
      if ((n == 1)); then
        COMPREPLY=($(compgen -W "set delete add move" -- "$cur"))
      elif ((n == 2)); then
        _kdconf_names "$root" "$cur"
      elif ((n == 3)); then
        _kdconf_members "${COMP_WORDS[0]}" "$root" "${words[2]}" "" "$cur"
      elif ((n == 4)) && [[ ${words[1]} == set || ${words[1]} == delete ]]; then
        _kdconf_members "${COMP_WORDS[0]}" "$root" "${words[2]}" "${words[3]}" "$cur"
      fi
      ;;
    changes | revert) ((n == 1)) && _kdconf_names "$root" "$cur" ;;
    prodspec) ((n == 1)) && COMPREPLY=($(compgen -W "$questions" -- "$cur")) ;;
    md2sum) COMPREPLY=($(compgen -f -- "$cur")) ;;
    import) ((n == 1)) && COMPREPLY=($(compgen -f -- "$cur")) ;;
  esac
  local last=${COMPREPLY[0]-}
  [[ ${#COMPREPLY[@]} -eq 1 && ( $last == */ || ${last: -1} == "[" ) ]] &&
    compopt -o nospace 2>/dev/null || true
  return 0
}

complete -F _kdconf kdconf
