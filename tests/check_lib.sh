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

# blackbox_suite BUILD_DIR CGI_DIR [EMULATOR]: the whole black-box suite of
# BUILD_DIR against the programs in CGI_DIR, each started under EMULATOR (a
# command name) when one is given. Prints how many passed, or the end of the
# suite's output when it fails.
blackbox_suite() {
    local log status=0
    log=$(mktemp)
    SUMORA_CGI_DIR="$2" SUMORA_CGI_WRAPPER="${3:+$(command -v "$3")}" \
        "$1/tests/blackbox_tests" --gtest_brief=1 >"$log" 2>&1 || status=$?
    if [ "$status" -ne 0 ]; then
        tail -n 40 "$log"
    else
        sed -n "s/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/     \1 black-box tests passed${3:+ under qemu}/p" "$log"
    fi
    rm -f "$log"
    return "$status"
}
