# bash completion for quill_gauge
_quill_gauge() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  # The value of -n is a candidate's name: nothing to offer.
  case $prev in
    -n | --names) return ;;
  esac
  COMPREPLY=($(compgen -W '--help --left --list --listen --names --notify --short --version -h -n -V' -- "$cur"))
}
complete -F _quill_gauge quill_gauge
