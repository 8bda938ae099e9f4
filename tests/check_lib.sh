# Sourced by the test scripts that count named checks: each check prints one
# ok or FAIL line, and the script ends by reporting $checks and $failures.
failures=0
checks=0

# check DESCRIPTION COMMAND...: one named check, passed when COMMAND succeeds.
check() {
    local what=$1
    shift
    checks=$((checks + 1))
    if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}

# equals GOT WANT: passes when the two are the same text, says both otherwise.
equals() { [ "$1" = "$2" ] || { echo "     got '$1', want '$2'"; return 1; }; }
