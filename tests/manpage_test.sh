#!/usr/bin/env bash
# Checks the manual page against the tool's own help: every subcommand the
# help lists has a section in the page and every section names a subcommand
# the tool has; every option of every subcommand, and every top-level option,
# is named in the page (in its subcommand's section for a subcommand's).
# Usage: manpage_test.sh TAMBLET MANPAGE
set -euo pipefail
tamblet="$1"
page="$2"
failures=0
fail() { echo "manual page $page: $*"; failures=$((failures + 1)); }

# The page's text with roff's escaped hyphens made plain.
plain="$(sed 's/\\-/-/g' "$page")"

# The option names (-x, --long) that a help text lists under "Options:".
options_of() {
  awk '/^Options:/ {on = 1; next} /^[^ ]/ {on = 0} on' | grep -oE '(^|[ ,])--?[A-Za-z][-A-Za-z]*' |
    sed 's/^[ ,]//' | grep -vxE -- '-h|--help' | sort -u
}

# The text of the section ".SS name", up to the next section.
section_of() {
  awk -v name="$1" '$0 == ".SS " name {on = 1; next} /^\.S[SH] / {on = 0} on' <<<"$plain"
}

subcommands="$("$tamblet" --help | awk '/^Subcommands:/ {on = 1; next} on && /^  [a-z]/ {print $1}' |
  grep -vx help)"
[[ -n "$subcommands" ]] || fail "the tool's help lists no subcommand"

for option in $("$tamblet" --help | options_of); do
  grep -qF -- "$option" <<<"$plain" || fail "top-level option $option is not described"
done

for sub in $subcommands; do
  text="$(section_of "$sub")"
  if [[ -z "$text" ]]; then
    fail "subcommand $sub has no section (.SS $sub)"
    continue
  fi
  for option in $("$tamblet" "$sub" --help | options_of); do
    grep -qF -- "$option" <<<"$text" || fail "option $option of $sub is not described in its section"
  done
done

for documented in $(grep -E '^\.SS ' "$page" | awk '{print $2}'); do
  grep -qx -- "$documented" <<<"$subcommands" || fail "section $documented names no subcommand of the tool"
done

if ((failures)); then exit 1; fi
echo "manual page in step with the help: $(wc -w <<<"$subcommands") subcommands"
