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

# check_examples_and_page: the README's worked examples byte for byte, the
# demo page and its assets (the files of www/), and /sumora redirected to
# /sumora/. The callers set $repo beside $base and $server.
check_examples_and_page() {
    local name
    check_answer GET '/cgi-bin/sumbare_query?a=3&b=4' - '7'
    check_answer POST '/cgi-bin/sumbare_body' 'a=3&b=4' '7'
    check_answer GET '/cgi-bin/ajax/sumbare_either?12&30' - '42'
    check_answer GET '/cgi-bin/sumpage_query?first=3&second=4' - \
        'Welcome to Sumora: THE Internet addition portal.\n<p>The answer is: 3 + 4 = 7\n<p>Thanks for visiting!\n'
    check_answer POST '/cgi-bin/sumpage_body' 'first=3&second=4' \
        'Welcome to Sumora: the Internet addition portal.\n\n<p>Environment variable CONTENT_LENGTH = 16\n<p>The entity body from the POST method was [first=3&second=4]\n\n<p>The answer is: 3 + 4 = 7\n<p>Thanks for visiting!\n'

    # The demo page and its assets, the files of www/.
    for name in index.html sumora.css sumora.js favicon.ico; do
        check_file GET "/$name" - "$repo/www/$name"
    done
    check_file GET / - "$repo/www/index.html"
    local location
    location=$(curl -s --max-time 10 -o /dev/null -w '%{http_code} %{redirect_url}' http://127.0.0.1/sumora)
    [[ "$location" =~ ^30[1278]\ http://127\.0\.0\.1(:80)?/sumora/$ ]] ||
        fail "$server: /sumora gave '$location', want a redirect to /sumora/"
}

# ---------------------------------------------------------------------------
# The three servers on Debian's stock configs, with what the test has enabled
# in them.

# apache_env DIR: the environment apache2ctl gives Apache (Debian's envvars),
# with its runtime folders moved under DIR.
apache_env() {
    set +u # envvars reads variables that may be unset
    # shellcheck disable=SC1091
    . /etc/apache2/envvars
    set -u
    export APACHE_RUN_DIR="$1/run" APACHE_LOCK_DIR="$1/lock" APACHE_LOG_DIR="$1/log"
    export APACHE_PID_FILE="$1/run/apache2.pid"
    # The folders apache2ctl makes: cgid's socket goes in run/socks.
    mkdir -p "$APACHE_RUN_DIR/socks" "$APACHE_LOCK_DIR" "$APACHE_LOG_DIR"
    chown "$APACHE_RUN_USER" "$APACHE_RUN_DIR/socks" "$APACHE_LOCK_DIR"
}

# Apache with the stock apache2.conf and everything it includes (ports.conf,
# mods-enabled, conf-enabled, the default site), as apache2ctl would start
# it, its runtime folders under $work/apache.
run_apache() {
    apache_env "$work/apache"
    exec apache2 -DFOREGROUND
}
start_apache() {
    start_group run_apache
}

# lighttpd with the stock lighttpd.conf and its conf-enabled; only its pid
# file, log and upload folder are moved, under $work/lighttpd.
start_lighttpd() {
    local dir="$work/lighttpd"
    mkdir -p "$dir/uploads"
    chown -R www-data:www-data "$dir" # it opens the log after dropping to www-data
    cat >"$dir/lighttpd.conf" <<EOF
include "/etc/lighttpd/lighttpd.conf"
server.pid-file    := "$dir/lighttpd.pid"
server.errorlog    := "$dir/error.log"
server.upload-dirs := ( "$dir/uploads" )
EOF
    lighttpd -tt -f "$dir/lighttpd.conf"
    start_group lighttpd -D -f "$dir/lighttpd.conf"
}

# config_tests: each server's own check of its stock config passes.
config_tests() {
    (apache_env "$work/apache-t" && apache2 -t) || fail "apache2 -t (the stock config) fails"
    lighttpd -tt -f /etc/lighttpd/lighttpd.conf || fail "lighttpd -tt (the stock config) fails"
    nginx -t -q || fail "nginx -t (the stock config) fails"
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

# ---------------------------------------------------------------------------
# What a run changed on the machine, written down before each change is made.
# The EXIT trap undoes it, but a run that is killed outright (SIGKILL, a CI
# job cut off at its time limit) never reaches its trap; the next run of the
# same test finds the list and undoes what that run left, and only that.
# Each line is a kind and one argument, never a command:
#   package NAME        purged
#   apache-module NAME  a2dismod
#   lighttpd-module NAME lighty-disable-mod
#   path PATH           removed (only under /run/ or /tmp/sumora-)

undo_dir=/var/lib/sumora-tests

# undo_begin NAME PACKAGE...: the list for test NAME, undone when the test
# exits; undoes first a list an earlier run left. Then fails if a PACKAGE is
# installed all the same: someone installed it, and the test will not purge
# it.
undo_begin() {
    local name=$1 package
    shift
    undo_file=$undo_dir/$name.undo
    if [ -s "$undo_file" ]; then
        echo "--- an earlier run of this test was stopped before it could clean up; undoing what it left:"
        sed 's/^/    /' "$undo_file"
        undo_all
    fi
    for package in "$@"; do
        if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'installed'; then
            fail "$package is installed already; this test installs and purges it (apt-get purge $package first)"
        fi
    done
    trap undo_on_exit EXIT
    trap 'exit 1' INT TERM
}

undo_on_exit() {
    local status=$?
    set +e
    undo_all
    exit "$status"
}

# will_change KIND ARG: writes down a change about to be made.
will_change() {
    mkdir -p "$undo_dir"
    printf '%s %s\n' "$1" "$2" >>"$undo_file"
    sync "$undo_file" 2>/dev/null || true
}

# undo_all [KEEP]: purges the packages written down, undoes the other
# changes last first, and forgets them; a path KEEP stays, and stays listed.
undo_all() {
    local keep=${1:-} kind arg packages=()
    [ -f "$undo_file" ] || return 0
    while read -r kind arg; do
        if [ "$kind" = package ]; then packages+=("$arg"); fi
    done <"$undo_file"
    if [ ${#packages[@]} -gt 0 ]; then
        for arg in "${packages[@]}"; do
            if dpkg-query -W -f='${Status}' "$arg" 2>/dev/null | grep -q 'installed'; then
                apt_get purge -y "${packages[@]}" >/dev/null 2>&1 || echo "could not purge ${packages[*]}" >&2
                break
            fi
        done
    fi
    while read -r kind arg; do
        case $kind in
        package) ;;
        apache-module)
            if [ -e "/etc/apache2/mods-enabled/$arg.load" ]; then a2dismod -q -f "$arg" >/dev/null; fi ;;
        lighttpd-module)
            if compgen -G "/etc/lighttpd/conf-enabled/[0-9][0-9]-$arg.conf" >/dev/null; then
                lighty-disable-mod "$arg" >/dev/null
            fi ;;
        path)
            [ "$arg" = "$keep" ] && continue
            case $arg in
            /run/?* | /tmp/sumora-?*) rm -rf -- "$arg" ;;
            *) echo "not removing $arg: outside /run/ and /tmp/sumora-" >&2 ;;
            esac ;;
        *) echo "unknown change '$kind $arg' in $undo_file" >&2 ;;
        esac
    done < <(tac "$undo_file")
    if [ -n "$keep" ]; then
        printf 'path %s\n' "$keep" >"$undo_file"
        return 0
    fi
    rm -f "$undo_file"
    rmdir "$undo_dir" 2>/dev/null || true
}
