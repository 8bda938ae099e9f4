# Sourced by the package install tests: what both do to report, wait, start
# servers in process groups of their own, ask them and check what the
# package left. The callers set $work (a scratch folder), for the checks
# $base (the URL under test) and $server (its name), and define
# package_paths (every path their packages install).

SERVER_GROUPS=()
. "$(dirname "${BASH_SOURCE[0]}")/../servers/server_lib.sh" # stop_process_groups

skip() {
    echo "SKIP: $*"
    exit 77
}

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# start_group COMMAND...: runs COMMAND in a process group of its own.
start_group() {
    set -m
    "$@" &
    SERVER_GROUPS+=($!)
    set +m
}

# wait_until COMMAND...: true once COMMAND succeeds, false after 10 s.
wait_until() {
    local _
    for _ in $(seq 1 100); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

# up: the server under test answers on port 80 of the namespace's loopback.
# up: the server under test answers on port 80 of the namespace's loopback.
up() { curl -s -o /dev/null --max-time 1 http://127.0.0.1/; }

# check_answer METHOD PATH BODY EXPECTED: status 200 and exactly EXPECTED
# (printf %b) as the body.
check_answer() {
    local method=$1 path=$2 body=$3 expected=$4
    printf '%b' "$expected" >"$work/want"
    check_file "$method" "$path" "$body" "$work/want"
}

# check_file METHOD PATH BODY FILE: status 200 and the bytes of FILE.
check_file() {
    local method=$1 path=$2 body=$3 want=$4 out="$work/out"
    local args=(-s --max-time 10 -o "$out" -w '%{http_code}')
    [ "$method" = GET ] || args+=(-H 'Content-Type: application/x-www-form-urlencoded' --data-binary "$body")
    local got
    got=$(curl "${args[@]}" "$base$path") || true
    [ "$got" = 200 ] || fail "$server: $method $path gave status $got"
    cmp -s "$out" "$want" || fail "$server: $method $path answered '$(head -c 300 "$out")'"
}

# apt-get, waiting a bounded time for another apt or dpkg to finish.
apt_get() {
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 -q "$@"
}

# path_state: "present PATH" or "absent PATH" for each path of package_paths.
path_state() {
    local path
    while IFS= read -r path; do
        if [ -e "$path" ] || [ -L "$path" ]; then echo "present $path"; else echo "absent $path"; fi
    done < <(package_paths)
}
