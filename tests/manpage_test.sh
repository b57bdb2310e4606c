#!/usr/bin/env bash
# Checks the manual page against the tool's own help: every verb the overview
# lists has a section in the page and every section names a verb the tool
# has; every option of every verb, and every option of the classic interface,
# is named in the page (in its verb's section for a verb's); the page's
# version is the tool's; the page has an EXAMPLES section and shows every
# verb's example from its help.
# Usage: manpage_test.sh TAMBLET MANPAGE
set -euo pipefail
tamblet="$1"
page="$2"
failures=0
fail() { echo "manual page $page: $*"; failures=$((failures + 1)); }

# The page's text with roff's escaped hyphens made plain and font changes
# dropped.
plain="$(sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' "$page")"

# The option names (-x, --long) that a help text lists under "Options".
options_of() {
  awk '/^Options/ {on = 1; next} /^[^ ]/ {on = 0} on' | grep -oE '(^|[ ,])--?[A-Za-z][-A-Za-z]*' |
    sed 's/^[ ,]//' | grep -vxE -- '-h|--help' | sort -u
}

# The text of the section ".SS name", up to the next section.
section_of() {
  awk -v name="$1" '$0 == ".SS " name {on = 1; next} /^\.S[SH] / {on = 0} on' <<<"$plain"
}

# The verbs: the names the overview lists at the start of its rows.
subcommands="$("$tamblet" --help | grep -oE '^  [a-z][-a-z]*  ' | awk '{print $1}')"
[[ -n "$subcommands" ]] || fail "the tool's overview lists no verb"

for option in $("$tamblet" help create | options_of); do
  grep -qF -- "$option" <<<"$plain" || fail "option $option of the classic interface is not described"
done

for sub in $subcommands; do
  text="$(section_of "$sub")"
  if [[ -z "$text" ]]; then
    fail "verb $sub has no section (.SS $sub)"
    continue
  fi
  for option in $("$tamblet" help "$sub" | options_of); do
    grep -qF -- "$option" <<<"$text" || fail "option $option of $sub is not described in its section"
  done
  example="$("$tamblet" help "$sub" | awk '/^Example:/ {getline; sub(/^  /, ""); print}')"
  if [[ -n "$example" ]]; then
    grep -qF -- "$example" <<<"$plain" || fail "the example of $sub ($example) is not shown"
  fi
done

for documented in $(grep -E '^\.SS ' "$page" | awk '{print $2}'); do
  grep -qx -- "$documented" <<<"$subcommands" || fail "section $documented names no verb of the tool"
done

version="$("$tamblet" --version | awk '{print $2}')"
grep -qE "^\.TH .*\"Tamblet $version\"" "$page" || fail "the page is not of version $version"
grep -qx '.SH EXAMPLES' "$page" || fail "the page has no EXAMPLES section"

if ((failures)); then exit 1; fi
echo "manual page in step with the help: $(wc -w <<<"$subcommands") verbs"
