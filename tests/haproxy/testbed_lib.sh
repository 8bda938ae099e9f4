# shellcheck shell=bash disable=SC2034  # the TESTBED_ variables are for the caller
# Sourced by the HAProxy tests and bench/haproxy_scaling: a test bed of N
# Sumora hosts behind HAProxy on this one machine.
#
# Each host is a network namespace with one veth link to a bridge of the bed's
# own, running lighttpd over one shared Sumora install: with TESTBED_MODE=cgi
# (the default) from deploy/lighttpd.conf, starting a CGI program per
# request; with TESTBED_MODE=fastcgi from deploy/lighttpd-fastcgi.conf, its
# bin-path pools of resident responders answering. HAProxy runs in the root namespace with deploy/haproxy.cfg, its
# server lines filled in, and listens on loopback only. The hosts' addresses
# come from one /24 of the benchmarking range 198.18.0.0/15; the whole range is
# made unreachable in the root namespace, so nothing of it can leave the
# machine except over the bridge's own, more specific route.
#
#   testbed_require            exits 77 with the reason when the bed cannot run
#   testbed_up STAGE N         N hosts over STAGE (a `cmake --install` folder),
#                              serving as TESTBED_MODE says (cgi or fastcgi)
#   testbed_down               removes all of it; testbed_up sets it as the trap
#   host_kill I / host_start I SIGKILL host I's process group and wait until
#                              all of it is gone / start it again
#   host_sigkill I             only send that SIGKILL
#   link_down I / link_up I    take host I's network link down / up
#   wait_host_status I STATUS  until HAProxy's stats show host I as STATUS
#   host_stat I FIELD          one field of HAProxy's CSV stats for host I
#   haproxy_stat NAME FIELD    the same for a server name, or BACKEND
# After testbed_up: TESTBED_URL (plain HTTP), TESTBED_TLS_PORT, TESTBED_CERT
# (the CA file for curl), TESTBED_STATS_URL, TESTBED_CFG (HAProxy's config).
# TESTBED_CERT_KEY and TESTBED_OCSP choose the certificate (testbed_certificate).
#
# Optional, for the benchmark: TESTBED_HOST_CPUS (host I runs on the I-th core
# of this list) and TESTBED_HAPROXY_CPUS (a taskset core list for HAProxy).

TESTBED_DEPLOY_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../deploy" && pwd)"
# shellcheck source=tests/servers/server_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../servers/server_lib.sh" # free_port

TESTBED_MODE=${TESTBED_MODE:-cgi}
TESTBED_HOSTS=0
TESTBED_WORK=
TESTBED_BRIDGE=
TESTBED_ROUTE=
TESTBED_HAPROXY_GROUP=
declare -a TESTBED_HOST_GROUP=()

testbed_skip() {
    echo "SKIP: $*: the HAProxy test bed needs root and network namespaces"
    exit 77
}

testbed_require() {
    [ "$(id -u)" -eq 0 ] || testbed_skip "not root"
    local tool
    for tool in ip haproxy lighttpd curl openssl setsid taskset; do
        command -v "$tool" >/dev/null 2>&1 || testbed_skip "$tool is not installed"
    done
    local probe="sumora-probe-$$"
    ip netns add "$probe" 2>/dev/null || testbed_skip "ip netns add fails here"
    ip netns del "$probe"
}

# A /24 of 198.18.0.0/15 that no address or route of this machine uses yet,
# varied by PID so that parallel beds do not meet.
testbed_pick_subnet() {
    local attempt octet
    for attempt in $(seq 0 199); do
        octet=$(((13 + $$ + attempt) % 200 + 10))
        if [ -z "$(ip -4 route show table all root "198.18.$octet.0/24" 2>/dev/null)" ] &&
            [ -z "$(ip -4 addr show to "198.18.$octet.0/24")" ]; then
            echo "$octet"
            return 0
        fi
    done
    return 1
}

host_ns() { echo "sumora-$$-h$1"; }
host_addr() { echo "$TESTBED_NET.$((10 + $1))"; }

testbed_up() {
    local stage=$1 count=$2 i
    trap testbed_down EXIT
    trap 'exit 1' INT TERM
    TESTBED_WORK=$(mktemp -d /tmp/sumora-bed.XXXXXX)
    chmod 755 "$TESTBED_WORK"
    # One install that every host serves, readable by www-data.
    TESTBED_SITE=$TESTBED_WORK/site
    cp -a "$stage/." "$TESTBED_SITE/"

    local octet
    octet=$(testbed_pick_subnet) || { echo "no free /24 in 198.18.0.0/15" >&2; return 1; }
    TESTBED_NET=198.18.$octet
    # The guard route: any address of the range that is not on the bridge is
    # unreachable. Its metric is this bed's own, so parallel beds each delete
    # only theirs.
    TESTBED_ROUTE="unreachable 198.18.0.0/15 metric $((5000 + octet))"
    # shellcheck disable=SC2086
    ip route add $TESTBED_ROUTE
    TESTBED_BRIDGE="sbr$$"
    ip link add "$TESTBED_BRIDGE" type bridge
    echo 1 >"/proc/sys/net/ipv6/conf/$TESTBED_BRIDGE/disable_ipv6"
    ip addr add "$TESTBED_NET.1/24" dev "$TESTBED_BRIDGE"
    ip link set "$TESTBED_BRIDGE" up

    for ((i = 1; i <= count; i++)); do
        local ns veth
        ns=$(host_ns "$i")
        veth="svh$$-$i"
        ip netns add "$ns"
        TESTBED_HOSTS=$i
        ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1
        ip link add "$veth" type veth peer name eth0 netns "$ns"
        echo 1 >"/proc/sys/net/ipv6/conf/$veth/disable_ipv6"
        ip link set "$veth" master "$TESTBED_BRIDGE" up
        ip -n "$ns" addr add "$(host_addr "$i")/24" dev eth0
        ip -n "$ns" link set lo up
        ip -n "$ns" link set eth0 up
        host_render "$i"
        host_start "$i"
    done
    for ((i = 1; i <= count; i++)); do
        host_wait "$i" || { echo "host $i did not come up" >&2; testbed_logs; return 1; }
        if [ "$TESTBED_MODE" = fastcgi ] && ! host_runs "$i" "$TESTBED_SITE/fcgi-bin/sumbare_query"; then
            echo "host $i answers, but runs no sumbare_query responder" >&2
            return 1
        fi
    done
    haproxy_start "$count" || { testbed_logs; return 1; }
    for ((i = 1; i <= count; i++)); do
        wait_host_status "$i" UP 20 || { testbed_logs; return 1; }
    done
}

# The shipped lighttpd config of the bed's mode with this host's install,
# runtime folder and address filled in.
host_render() {
    local run=$TESTBED_WORK/host$1 conf
    case $TESTBED_MODE in
    cgi) conf=lighttpd.conf ;;
    fastcgi) conf=lighttpd-fastcgi.conf ;;
    *) echo "TESTBED_MODE is '$TESTBED_MODE', not cgi or fastcgi" >&2; return 1 ;;
    esac
    mkdir -p "$run"
    # lighttpd opens its log, and in FastCGI mode makes the responders'
    # sockets, after switching user.
    chown www-data "$run"
    sed -e "s|/srv/sumora|$TESTBED_SITE|g" -e "s|/run/sumora|$run|g" \
        -e "s|^server.bind .*|server.bind = \"$(host_addr "$1")\"|" \
        "$TESTBED_DEPLOY_DIR/$conf" >"$run/lighttpd.conf"
}

# Host I in a process group of its own (setsid), so that one signal to the
# group reaches lighttpd and every program it is running (the CGI programs,
# or the responders it started).
host_start() {
    local i=$1 pin=()
    if [ -n "${TESTBED_HOST_CPUS:-}" ]; then
        local cpus
        read -r -a cpus <<<"${TESTBED_HOST_CPUS//,/ }"
        pin=(taskset -c "${cpus[i - 1]}")
    fi
    setsid "${pin[@]}" ip netns exec "$(host_ns "$i")" \
        lighttpd -D -f "$TESTBED_WORK/host$i/lighttpd.conf" \
        </dev/null >>"$TESTBED_WORK/host$i/stdout.log" 2>&1 &
    TESTBED_HOST_GROUP[i]=$!
}

host_wait() {
    local attempt
    for attempt in $(seq 1 100); do
        [ "$(curl -s --max-time 1 "http://$(host_addr "$1"):8080/cgi-bin/sumbare_query?1&1")" = 2 ] &&
            return 0
        sleep 0.1
    done
    return 1
}

# host_runs I PROGRAM: whether a process of host I runs PROGRAM.
host_runs() {
    local pid
    for pid in $(ip netns pids "$(host_ns "$1")"); do
        [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$2" ] && return 0
    done
    return 1
}

# Stops a process group by SIGKILL and waits until every member is gone.
stop_group() {
    local group=$1 attempt
    kill -KILL -- "-$group" 2>/dev/null || true
    # The leader is this shell's child: reap it first (quietly), then wait
    # for the rest of the group, such as programs lighttpd was running.
    wait "$group" 2>/dev/null || true
    for attempt in $(seq 1 50); do
        kill -0 -- "-$group" 2>/dev/null || break
        sleep 0.1
    done
}

# SIGKILL to host I's group, without waiting: the moment a host dies.
host_sigkill() {
    if [ -n "${TESTBED_HOST_GROUP[$1]:-}" ]; then kill -KILL -- "-${TESTBED_HOST_GROUP[$1]}" 2>/dev/null || true; fi
}

host_kill() {
    if [ -n "${TESTBED_HOST_GROUP[$1]:-}" ]; then stop_group "${TESTBED_HOST_GROUP[$1]}"; fi
    TESTBED_HOST_GROUP[$1]=
}

link_down() { ip -n "$(host_ns "$1")" link set eth0 down; }
link_up() { ip -n "$(host_ns "$1")" link set eth0 up; }

# The shipped HAProxy config with loopback ports, this bed's certificate, its
# hosts as server lines and its log on standard error.
haproxy_render() {
    local count=$1 out=$TESTBED_WORK/haproxy.cfg i
    local servers=""
    for ((i = 1; i <= count; i++)); do
        servers+="    server host$i $(host_addr "$i"):8080"$'\n'
    done
    awk -v servers="$servers" -v http="$TESTBED_HTTP_PORT" -v tls="$TESTBED_TLS_PORT" \
        -v stats="$TESTBED_STATS_PORT" -v pem="$TESTBED_WORK/sumora.pem" '
        /^[ \t]*server .*# CHANGE$/ { if (!done) printf "%s", servers; done = 1; next }
        /^[ \t]*log \/dev\/log/ { sub(/log \/dev\/log/, "log stderr format raw") }
        /^[ \t]*bind 127\.0\.0\.1:8080/ { sub(/127\.0\.0\.1:8080/, "127.0.0.1:" http) }
        /^[ \t]*bind :443 / { sub(/:443 /, "127.0.0.1:" tls " "); sub(/\/etc\/haproxy\/certs\/sumora\.pem/, pem) }
        /^[ \t]*bind 127\.0\.0\.1:8404/ { sub(/127\.0\.0\.1:8404/, "127.0.0.1:" stats) }
        { print }' "$TESTBED_DEPLOY_DIR/haproxy.cfg" >"$out"
    # Every address HAProxy may send to is on loopback or on this bed.
    local address
    while read -r address; do
        case "$address" in
        127.0.0.1 | "$TESTBED_NET".*) ;;
        *) echo "rendered haproxy.cfg names $address, outside the bed" >&2; return 1 ;;
        esac
    done < <(grep -oE '[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+' "$out" | sort -u)
    TESTBED_CFG=$out
}

# A CA of this bed's own and a certificate it signs for 127.0.0.1, valid for
# a day, naming an OCSP responder on loopback. HAProxy gets the certificate
# and its key in sumora.pem and the CA beside it as sumora.pem.issuer, as
# OCSP stapling wants; curl gets the CA. TESTBED_CERT_KEY=rsa makes the
# certificate's key RSA 2048 (default: ECDSA P-256). TESTBED_OCSP=yes also
# fetches the OCSP response HAProxy staples (testbed_ocsp).
testbed_certificate() {
    local dir=$TESTBED_WORK key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1)
    [ "${TESTBED_CERT_KEY:-}" = rsa ] && key=(-newkey rsa:2048)
    TESTBED_OCSP_PORT=$(free_port)
    TESTBED_SERIAL=$(openssl rand -hex 16 | tr a-f A-F)
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
        -subj "/CN=Sumora test CA" -addext basicConstraints=critical,CA:TRUE \
        -addext keyUsage=critical,keyCertSign,cRLSign,digitalSignature \
        -keyout "$dir/ca.key" -out "$dir/ca.crt" 2>/dev/null
    openssl req -new "${key[@]}" -nodes -subj /CN=sumora.test \
        -keyout "$dir/sumora.key" -out "$dir/sumora.csr" 2>/dev/null
    printf '%s\n' "subjectAltName=IP:127.0.0.1,DNS:sumora.test" "extendedKeyUsage=serverAuth" \
        "authorityInfoAccess=OCSP;URI:http://127.0.0.1:$TESTBED_OCSP_PORT/" >"$dir/sumora.ext"
    openssl x509 -req -in "$dir/sumora.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" -set_serial "0x$TESTBED_SERIAL" \
        -days 1 -extfile "$dir/sumora.ext" -out "$dir/sumora.crt" 2>/dev/null
    cat "$dir/sumora.crt" "$dir/sumora.key" >"$dir/sumora.pem"
    cp "$dir/ca.crt" "$dir/sumora.pem.issuer"
    TESTBED_CERT=$dir/ca.crt
    if [ "${TESTBED_OCSP:-}" = yes ]; then testbed_ocsp || return 1; fi
}

# The CA's OCSP responder answers once, inside a network namespace of its
# own where 127.0.0.1 reaches nothing else (openssl's responder listens on
# every address), and deploy/haproxy-ocsp.sh fetches its answer there into
# sumora.pem.ocsp, as it does on a real machine from the CA's responder.
testbed_ocsp() {
    local dir=$TESTBED_WORK expiry
    expiry=$(date -u -d "$(openssl x509 -in "$dir/sumora.crt" -noout -enddate | cut -d= -f2)" +%y%m%d%H%M%SZ)
    printf 'V\t%s\t\t%s\tunknown\t/CN=sumora.test\n' "$expiry" "$TESTBED_SERIAL" >"$dir/ocsp-index.txt"
    # shellcheck disable=SC2016 # expanded by the inner shell
    unshare --net bash -c '
        ip link set lo up
        timeout 20 openssl ocsp -index "$1/ocsp-index.txt" -port "$2" -rsigner "$1/ca.crt" \
            -rkey "$1/ca.key" -CA "$1/ca.crt" -ndays 7 -nrequest 1 >"$1/ocsp-responder.log" 2>&1 &
        responder=$!
        for _ in $(seq 1 50); do grep -q waiting "$1/ocsp-responder.log" && break; sleep 0.1; done
        status=0
        sh "$3" --no-reload "$1/sumora.pem" || status=$?
        kill "$responder" 2>/dev/null
        wait "$responder"
        exit "$status"' _ "$dir" "$TESTBED_OCSP_PORT" "$TESTBED_DEPLOY_DIR/haproxy-ocsp.sh"
}

haproxy_start() {
    local count=$1 pin=()
    TESTBED_HTTP_PORT=$(free_port)
    TESTBED_TLS_PORT=$(free_port)
    TESTBED_STATS_PORT=$(free_port)
    testbed_certificate || { echo "the test certificate or its OCSP response failed" >&2; return 1; }
    haproxy_render "$count" || return 1
    haproxy -q -c -f "$TESTBED_CFG" || return 1
    if [ -n "${TESTBED_HAPROXY_CPUS:-}" ]; then pin=(taskset -c "$TESTBED_HAPROXY_CPUS"); fi
    setsid "${pin[@]}" haproxy -db -f "$TESTBED_CFG" </dev/null >>"$TESTBED_WORK/haproxy.log" 2>&1 &
    TESTBED_HAPROXY_GROUP=$!
    TESTBED_URL="http://127.0.0.1:$TESTBED_HTTP_PORT"
    TESTBED_STATS_URL="http://127.0.0.1:$TESTBED_STATS_PORT/stats"
    local attempt
    for attempt in $(seq 1 100); do
        curl -s -o /dev/null --max-time 1 "$TESTBED_STATS_URL" && return 0
        sleep 0.1
    done
    echo "haproxy did not come up" >&2
    return 1
}

# host_stat I FIELD: FIELD (a column name of HAProxy's CSV stats: status,
# stot, wretr, wredis, ...) of host I in the Sumora backend.
host_stat() { haproxy_stat "host$1" "$2"; }

# haproxy_stat NAME FIELD: the same for NAME in the backend (BACKEND for the
# backend's own totals).
haproxy_stat() {
    curl -s --max-time 2 "$TESTBED_STATS_URL;csv" | awk -F, -v name="$1" -v field="$2" '
        NR == 1 { sub(/^# /, ""); for (i = 1; i <= NF; i++) column[$i] = i; next }
        $1 == "sumora_hosts" && $2 == name { print $column[field] }'
}

# wait_host_status I STATUS [SECONDS]: until HAProxy reports host I as STATUS
# (UP, DOWN, ...), at most SECONDS (default 10).
wait_host_status() {
    local i=$1 want=$2 limit=${3:-10} attempt status=
    for ((attempt = 0; attempt < limit * 10; attempt++)); do
        status=$(host_stat "$i" status)
        [ "$status" = "$want" ] && return 0
        sleep 0.1
    done
    echo "host $i is '$status' after ${limit}s, not $want" >&2
    return 1
}

testbed_logs() {
    local log
    for log in "$TESTBED_WORK"/haproxy.log "$TESTBED_WORK"/host*/*.log; do
        [ -s "$log" ] && { echo "--- $log"; tail -n 20 "$log"; }
    done >&2
}

# Everything testbed_up made, in reverse, whatever state it got to. Safe to
# run twice and under set -e.
testbed_down() {
    local i ns pid
    if [ -n "$TESTBED_HAPROXY_GROUP" ]; then stop_group "$TESTBED_HAPROXY_GROUP"; fi
    TESTBED_HAPROXY_GROUP=
    for ((i = 1; i <= TESTBED_HOSTS; i++)); do
        host_kill "$i"
        ns=$(host_ns "$i")
        # Anything still running in the namespace is this bed's.
        for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
        ip netns del "$ns" 2>/dev/null || true
        ip link del "svh$$-$i" 2>/dev/null || true
    done
    TESTBED_HOSTS=0
    if [ -n "$TESTBED_BRIDGE" ]; then ip link del "$TESTBED_BRIDGE" 2>/dev/null || true; fi
    TESTBED_BRIDGE=
    # shellcheck disable=SC2086
    if [ -n "$TESTBED_ROUTE" ]; then ip route del $TESTBED_ROUTE 2>/dev/null || true; fi
    TESTBED_ROUTE=
    if [ -n "$TESTBED_WORK" ]; then rm -rf "$TESTBED_WORK"; fi
    TESTBED_WORK=
}
