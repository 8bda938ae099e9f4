#!/usr/bin/env bash
# Renders the manual page sumora(7) and runs its EXAMPLES as a reader would.
#   examples_test.sh PAGE CGI_DIR    the page file (a build or a staged install)
#   examples_test.sh --installed CGI_DIR    the page `man 7 sumora` finds
#
# The page must render without a warning from groff, through man at 80
# columns and through groff with every warning on. Then every command in the
# EXAMPLES section, as the rendered page shows it (a line "$ COMMAND", and
# "> MORE" lines that continue it), runs in CGI_DIR in bash with nothing in
# its environment but PATH; its standard output must be byte for byte the
# lines the page prints under it, each ended by a line feed, its standard
# error empty and its exit status 0.
set -euo pipefail

skip() {
    echo "SKIP: $*"
    exit 77
}
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

[ $# -eq 2 ] || fail "usage: $0 PAGE|--installed CGI_DIR"
page=$1
cgi_dir=$2
command -v man >/dev/null || skip "man is not installed (Debian: man-db)"
command -v groff >/dev/null || skip "groff is not installed (Debian: groff-base)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ "$page" = --installed ]; then
    page=$(man -w 7 sumora) || fail "man -w 7 sumora finds no page"
    man_args=(7 sumora)
else
    [ -f "$page" ] || fail "no page $page"
    man_args=(-l "$page")
fi
case "$page" in
*.gz) zcat "$page" >"$work/page.7" ;;
*) cp "$page" "$work/page.7" ;;
esac

# What a reader sees: man's rendering, in a UTF-8 locale, 80 columns wide.
LC_ALL=C.UTF-8 MANWIDTH=80 MANPAGER=cat man --warnings "${man_args[@]}" \
    >"$work/rendered" 2>"$work/man-warnings"
if [ -s "$work/man-warnings" ]; then
    cat "$work/man-warnings" >&2
    fail "man --warnings warns about $page"
fi
groff -man -ww -z -Tutf8 "$work/page.7" 2>"$work/groff-warnings"
if [ -s "$work/groff-warnings" ]; then
    cat "$work/groff-warnings" >&2
    fail "groff -ww warns about $page"
fi
grep -qx 'EXAMPLES' "$work/rendered" || fail "the rendered page has no EXAMPLES section"

# Cuts the EXAMPLES section into case files: N.cmd (the command) and N.out
# (what the page prints under it). Preformatted lines are indented by 11
# columns (7 for the section, 4 for the block); prose by 7. A blank line
# inside an output counts only when more output follows it.
awk -v dir="$work" '
    /^EXAMPLES$/ { inside = 1; next }
    inside && /^[^ ]/ { inside = 0 }
    !inside { next }
    /^$/ { if (mode == "out") blanks++; next }
    /^           / {
        line = substr($0, 12)
        if (line ~ /^\$ /) {
            n++; mode = "cmd"; blanks = 0
            printf "%s", substr(line, 3) >(dir "/" n ".cmd")
            printf "" >(dir "/" n ".out")
        } else if (line ~ /^> / && mode == "cmd") {
            printf "\n%s", substr(line, 3) >>(dir "/" n ".cmd")
        } else if (mode != "") {
            for (; blanks > 0; blanks--) printf "\n" >>(dir "/" n ".out")
            mode = "out"
            printf "%s\n", line >>(dir "/" n ".out")
        }
        next
    }
    { mode = ""; blanks = 0 }
    END { print n + 0 >(dir "/count") }
' "$work/rendered"

count=$(cat "$work/count")
[ "$count" -gt 0 ] || fail "no command found in EXAMPLES"
failed=0
for i in $(seq 1 "$count"); do
    cmd=$(cat "$work/$i.cmd")
    status=0
    (cd "$cgi_dir" && env -i PATH=/usr/bin:/bin bash -c "$cmd") \
        </dev/null >"$work/$i.got" 2>"$work/$i.err" || status=$?
    if [ "$status" -ne 0 ] || [ -s "$work/$i.err" ] || ! cmp -s "$work/$i.out" "$work/$i.got"; then
        echo "FAIL: example $i: $cmd" >&2
        echo "  exit status $status; standard error:" >&2
        sed 's/^/    /' "$work/$i.err" >&2
        diff -u --label page --label output "$work/$i.out" "$work/$i.got" >&2 || true
        failed=1
    else
        echo "ok $i: $cmd"
    fi
done
[ "$failed" -eq 0 ] || fail "the EXAMPLES of $page differ from what the programs print"

# Each of the five programs has an example.
for program in sumbare_query sumbare_body ajax/sumbare_either sumpage_query sumpage_body; do
    grep -qs "\./$program\b" "$work"/*.cmd || fail "no example runs ./$program"
done
echo "man page passed: rendered without warnings, $count examples print what the page says"
