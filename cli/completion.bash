# bash completion of quarndb, the operator's command line of a QuarnDB server. Installed as
# share/bash-completion/completions/quarndb.
#
# Nothing here lists a subcommand or a flag: they are read from `quarndb --help` and
# `quarndb SUBCOMMAND --help` when first needed (and kept for the shell's life), so the
# completion follows whatever the installed binary offers. Database names come from the server
# (`quarndb dbs`, with the --addr, --tls-dir and $QUARNDB_ADDR of the line being completed, under
# a two-second time-out); when it cannot be reached nothing is offered. The protocol has no call
# that lists collections, so `restore --colls` offers the collections of the archive named on
# the line, and other collection arguments are left to the user.

# The first column of the help section `$2` ("Options", "Subcommands", "Positionals") of the
# help text in $1: one name per line (for options, each spelling: -o and --out).
_quarndb_section() {
  local text=$1 section=$2
  awk -v section="$section:" '
    /^[^ ].*:$/ { inside = ($0 == section); next }
    /^[^ ]/ { inside = 0 }
    inside && /^  [^ ]/ {
      name = $1
      if (section == "Options:") {
        n = split(name, parts, ",")
        for (i = 1; i <= n; i++) if (parts[i] ~ /^-/) print parts[i]
      } else {
        print name
      }
    }' <<<"$text"
}

# The help text of `quarndb $1` ($1 empty: the program's own), cached per subcommand.
declare -gA _quarndb_help_cache 2>/dev/null || true
_quarndb_help() {
  local key=${1:-.}
  if [[ -z ${_quarndb_help_cache[$key]+set} ]]; then
    _quarndb_help_cache[$key]=$("${_quarndb_bin:-quarndb}" $1 --help 2>/dev/null)
  fi
  printf '%s\n' "${_quarndb_help_cache[$key]}"
}

# Whether option $2 of subcommand $1 takes a value: its help line names the value one space
# after the flag's spellings ("-o,--output DIR", "--colls a,b"); a flag alone is followed by the
# column of descriptions.
_quarndb_takes_value() {
  local line
  line=$(_quarndb_help "$1" | grep -E -- "^  (-[A-Za-z],)?${2}([ ,]|$)" | head -n 1)
  [[ $line =~ ^\ \ [^\ ]+\ [^\ ] ]]
}

# Database names from the server the line points at.
_quarndb_dbs() {
  local -a conn=()
  local i
  for ((i = 1; i < ${#COMP_WORDS[@]} - 1; i++)); do
    case ${COMP_WORDS[i]} in
      --addr | --tls-dir) conn+=("${COMP_WORDS[i]}" "${COMP_WORDS[i + 1]}") ;;
      --addr=* | --tls-dir=*) conn+=("${COMP_WORDS[i]}") ;;
    esac
  done
  "${_quarndb_bin:-quarndb}" dbs --timeout 2s "${conn[@]}" 2>/dev/null
}

_quarndb() {
  local cur prev words cword
  if declare -F _init_completion >/dev/null; then
    _init_completion -n = || return
  else
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  fi
  _quarndb_bin=${words[0]}

  # The subcommand, and the positional arguments before the word being completed.
  local sub="" i w
  local -a positional=()
  local -a subs
  mapfile -t subs < <(_quarndb_section "$(_quarndb_help "")" Subcommands)
  for ((i = 1; i < cword; i++)); do
    w=${words[i]}
    if [[ -z $sub ]]; then
      if [[ " ${subs[*]} " == *" $w "* ]]; then sub=$w; fi
      continue
    fi
    if [[ $w == -* ]]; then
      [[ $w != *=* ]] && _quarndb_takes_value "$sub" "$w" && ((i++))
      continue
    fi
    positional+=("$w")
  done

  if [[ -z $sub ]]; then
    if [[ $cur == -* ]]; then
      mapfile -t COMPREPLY < <(compgen -W "$(_quarndb_section "$(_quarndb_help "")" Options)" -- "$cur")
    else
      mapfile -t COMPREPLY < <(compgen -W "${subs[*]}" -- "$cur")
    fi
    return
  fi

  # The value of an option.
  if [[ $prev == -* ]] && _quarndb_takes_value "$sub" "$prev"; then
    case $prev in
      --tls-dir | -o | --output) mapfile -t COMPREPLY < <(compgen -d -- "$cur") ;;
      --db) mapfile -t COMPREPLY < <(compgen -W "$(_quarndb_dbs)" -- "$cur") ;;
      --colls)
        local archive=${positional[0]:-}
        if [[ -f $archive ]] && command -v unzip >/dev/null; then
          # A list: complete its last item, keeping the ones before it.
          local done=""
          [[ $cur == *,* ]] && done=${cur%,*},
          mapfile -t COMPREPLY < <(compgen -P "$done" -W "$(unzip -Z1 "$archive" 2>/dev/null | sed -n 's/\.jsonl$//p')" -- "${cur##*,}")
        fi
        ;;
      *) COMPREPLY=() ;;
    esac
    return
  fi

  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(_quarndb_section "$(_quarndb_help "$sub")" Options)" -- "$cur")
    return
  fi

  # Positional arguments: a database first where the subcommand's help names DB, files where it
  # names a file or a path, nothing where it names a collection or an identifier.
  local -a names
  mapfile -t names < <(_quarndb_section "$(_quarndb_help "$sub")" Positionals)
  local n=${#positional[@]} name
  if ((n < ${#names[@]})); then name=${names[n]}; else name=${names[${#names[@]} - 1]:-}; fi
  case ${name,,} in
    db | dbs) mapfile -t COMPREPLY < <(compgen -W "$(_quarndb_dbs)" -- "$cur") ;;
    *file* | *path* | *archive* | *dir* | *source* | *target*)
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      compopt -o filenames 2>/dev/null
      ;;
    *) COMPREPLY=() ;;
  esac
}

complete -F _quarndb quarndb
