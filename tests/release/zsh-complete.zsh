# Completes command lines in an interactive zsh on a pseudo-terminal and
# prints, for each, the matches that the completion added (sorted, one line
# per command line).
#   zsh -f zsh-complete.zsh COMPLETION_DIR LOG LINE EXPECTED [LINE EXPECTED...]
# (the EXPECTED words are ignored here; they travel with their line.)
zmodload zsh/zpty || exit 1
export KT_COMPDIR=$1 KT_LOG=$2
shift 2
setup=$KT_LOG.setup
cat >$setup <<'SETUP'
PS1='> '
fpath=($KT_COMPDIR $fpath)
autoload -Uz compinit
compinit -u -D
# Record what is added: compadd -O reports the matches without adding them.
# Calls that only compute (-O, -A, -D) are the completion system's own.
compadd() {
  local -a kt_matches
  if (( ${@[(I)-[OAD]*]} == 0 )); then
    builtin compadd -O kt_matches "$@"
    print -rl -- $kt_matches >>$KT_LOG
  fi
  builtin compadd "$@"
}
kt-complete() {
  zle complete-word
  print -r -- KT-DONE >>$KT_LOG
}
zle -N kt-complete
bindkey '^I' kt-complete
SETUP
zpty kt zsh -f -i
zpty -w kt "source ${(q)setup}"
while (( $# >= 2 )); do
  : >$KT_LOG
  zpty -w -n kt "$1"$'\t'
  integer tries=0
  until grep -q '^KT-DONE$' $KT_LOG 2>/dev/null || (( ++tries > 200 )); do sleep 0.05; done
  while zpty -r -t kt junk 2>/dev/null; do :; done
  print -r -- "$(grep -v '^KT-DONE$' $KT_LOG | grep -v '^$' | LC_ALL=C sort -u | tr '\n' ' ' | sed 's/ $//')"
  zpty -w -n kt $'\C-u'
  shift 2
done
zpty -d kt
rm -f $setup $KT_LOG
