#!/usr/bin/env bash
# The README and the manual page say the same things: the same exit codes,
# statements, flags and messages, and every long option the program's --help
# names. Usage: tests/docs/check-docs.sh SOURCE_DIR [TARNWICK]
set -uo pipefail
src=${1:?usage: check-docs.sh SOURCE_DIR [TARNWICK]}
bin=${2:-}
readme="$src/README.md"
man="$src/tarnwick.1"
failed=0

# A section of the README (from its "## " heading to the next one), or of the
# manual page (from ".SH NAME" to the next .SH).
readme_section() { awk -v h="## $1" '$0 == h { on = 1; next } /^## / { on = 0 } on' "$readme"; }
man_section() { awk -v h=".SH $1" '$0 == h { on = 1; next } /^\.SH / { on = 0 } on' "$man"; }
# Text with line breaks and runs of blanks made single blanks; the manual
# page's escapes and font requests taken out.
flat() { tr '\n' ' ' | sed -e 's/\\-/-/g; s/\\e/\\/g; s/\\f[BIR]//g' -e 's/  */ /g'; }
man_quoted=$(sed -e 's/^\.[A-Z][A-Z]* //; s/^\.[A-Z][A-Z]*$//' "$man" | flat)
man_flat=$(sed 's/" "//g; s/"//g' <<<"$man_quoted")

# same WHAT LIST_A LIST_B: the two sorted lists are equal, or the difference
# is reported.
same() {
  local what=$1 a=$2 b=$3
  if [ "$a" != "$b" ]; then
    echo "README and tarnwick.1 differ in their $what:"
    diff <(echo "$a") <(echo "$b") | sed -n 's/^</  README only:/p; s/^>/  tarnwick.1 only:/p'
    failed=1
  fi
}

# Exit codes: the rows of the README's tables, the tagged codes of EXIT STATUS.
same "exit codes" \
  "$(readme_section 'Exit codes' | sed -n 's/^| \([0-9][0-9]*\) |.*/\1/p' | sort -n)" \
  "$(man_section 'EXIT STATUS' | awk 'prev == ".TP" && /^\.B [0-9]+$/ { print $2 } { prev = $0 }' | sort -n)"

# Statements: the first word of each row of the statement table, the first
# word of each tagged paragraph of CONFIGURATION.
same "statements" \
  "$(readme_section 'Configuration' | awk '/^\| Statement \| Effect \|/ { on = 1; next } on && !/^\|/ { on = 0 } on' |
     sed -n 's/^| `\([A-Z][A-Z]*\).*/\1/p' | sort)" \
  "$(man_section 'CONFIGURATION' | awk 'prev == ".TP" { print } { prev = $0 }' |
     sed -n 's/^\.BI\{0,1\} "\{0,1\}\([A-Z][A-Z]*\).*/\1/p' | sort)"

# Flags: the flag table's flags, the one-letter flags of OPTIONS.
same "flags" \
  "$(readme_section 'Running it' | sed -n 's/^| `\/\([A-Z]\).*/\1/p' | sort)" \
  "$(man_section 'OPTIONS' | awk 'prev == ".TP" { print } { prev = $0 }' | sed -n 's/^\.B[IR]\{0,1\} \/\([A-Z]\).*/\1/p' | sort)"

# Messages: every text of the README with a %s or %d in it, quoted or in
# backticks, is in the manual page as well.
# (Code blocks left out; a text is short and holds no quote, backtick or
# table rule, so that marks far apart are never taken for one text.)
readme_flat=$(awk '/^```/ { code = !code; next } !code' "$readme" | flat)
while IFS= read -r message; do
  [ "${#message}" -ge 8 ] || continue
  case "$man_flat" in
    *"$message"*) ;;
    *) echo "a message of the README is not in tarnwick.1: $message"; failed=1 ;;
  esac
done < <({ grep -o '`[^`"|]\{4,120\}`' <<<"$readme_flat" | grep '%[sd]' | tr -d '`'
           grep -o '"[^"`|]\{4,120\}"' <<<"$readme_flat" | grep '%[sd]' | tr -d '"'; } | sort -u)

# And every such text of the manual page is in the README.
while IFS= read -r message; do
  case "$readme_flat" in
    *"$message"*) ;;
    *) echo "a message of tarnwick.1 is not in the README: $message"; failed=1 ;;
  esac
done < <(grep -o '"[^"`|]\{8,120\}"' <<<"$man_quoted" | grep '%[sd]' | tr -d '"' | sort -u)

# Long options: each one --help names is in both.
if [ -n "$bin" ]; then
  options=$("$bin" --help | grep -o -- '--[a-z][a-z]*\(=[a-z]*\)\{0,1\}' | sort -u)
  [ -n "$options" ] || { echo "$bin --help names no long option"; failed=1; }
  for o in $options; do
    grep -q -- "$o" "$readme" || { echo "README does not name $o, which --help names"; failed=1; }
    grep -q -- "$(sed 's/-/\\\\-/g' <<<"$o")" "$man" || { echo "tarnwick.1 does not name $o, which --help names"; failed=1; }
  done
fi

[ "$failed" = 0 ] && echo "README.md and tarnwick.1 agree"
exit "$failed"
