# Sourced by the server tests: starts one real web server with Sumora's shipped
# config on a free loopback port and stops it again by its own PID.
#
#   start_server NAME STAGE   NAME: lighttpd, apache-cgid, apache-cgi, nginx, busybox,
#                             or a FastCGI kind of fastcgi_servers.sh
#                             STAGE: a folder that `cmake --install` filled
#   stop_server
# After start_server, SERVER_URL is the server's base URL.

SERVER_DEPLOY_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../deploy" && pwd)"
SERVER_GROUPS=()
. "$(dirname "${BASH_SOURCE[0]}")/fastcgi_servers.sh"

# A port below the kernel's ephemeral range, where no client socket of this
# machine (such as the bursts' own) can be holding it. 10080 is left out: it
# is on the Fetch standard's list of blocked ports, and Node's fetch refuses
# to connect to it.
free_port() {
    local port attempt low=32768
    read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
    for attempt in $(seq 1 100); do
        port=$((10000 + RANDOM % (low - 10000)))
        [ "$port" -eq 10080 ] && continue
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            echo "$port"
            return 0
        fi
    done
    return 1
}

# render_config FILE: the shipped config with its marked values replaced by
# this run's site, runtime folder and port, and SERVER_EXTRA_CONFIG (lines in
# the server's own syntax, if set) appended. SERVER_EXTRA_HTTP_CONFIG (if set)
# goes at the start of the config's "http {" block, for nginx's directives
# that only that block takes.
render_config() {
    sed -e "s|/srv/sumora|$SERVER_SITE|g" -e "s|/run/sumora|$SERVER_RUN|g" \
        -e "s|8080|$SERVER_PORT|g" "$SERVER_DEPLOY_DIR/$1" >"$SERVER_RUN/$1"
    if [ -n "${SERVER_EXTRA_CONFIG:-}" ]; then
        printf '%s\n' "$SERVER_EXTRA_CONFIG" >>"$SERVER_RUN/$1"
    fi
    if [ -n "${SERVER_EXTRA_HTTP_CONFIG:-}" ]; then
        EXTRA=$SERVER_EXTRA_HTTP_CONFIG awk '{ print } /^http \{/ { print ENVIRON["EXTRA"] }' \
            "$SERVER_RUN/$1" >"$SERVER_RUN/$1.new" && mv "$SERVER_RUN/$1.new" "$SERVER_RUN/$1"
    fi
    echo "$SERVER_RUN/$1"
}

# start_server NAME STAGE: as start_once, with a second try on another port
# when the first one was taken in the meantime.
start_server() {
    start_once "$@" && return 0
    stop_server
    echo "retrying $1 on another port" >&2
    start_once "$@"
}

start_once() {
    local name=$1 stage=$2
    # A folder every user can traverse: Apache and fcgiwrap run the programs
    # as www-data, which cannot enter a private temporary folder.
    SERVER_SITE=$(mktemp -d /tmp/sumora-site.XXXXXX)
    chmod 755 "$SERVER_SITE"
    cp -a "$stage/." "$SERVER_SITE/"
    SERVER_RUN="$SERVER_SITE/run"
    mkdir -p "$SERVER_RUN"
    SERVER_PORT=$(free_port)
    SERVER_URL="http://127.0.0.1:$SERVER_PORT"
    SERVER_NAME=$name

    # Each server runs in a process group of its own: Apache's prefork signals
    # its whole group on shutdown, and fcgiwrap's children outlive their
    # parent, so a server is stopped by stopping its group.
    local conf
    set -m
    case "$name" in
    lighttpd)
        conf=$(render_config lighttpd.conf)
        chown www-data "$SERVER_RUN" # lighttpd opens its log after switching user
        lighttpd -D -f "$conf" &
        SERVER_GROUPS+=($!)
        ;;
    apache-cgid | apache-cgi)
        conf=$(render_config apache2.conf)
        local mode=()
        if [ "$name" = apache-cgi ]; then mode=(-DSUMORA_PREFORK); fi
        apache2 -f "$conf" -DFOREGROUND "${mode[@]}" &
        SERVER_GROUPS+=($!)
        ;;
    nginx)
        conf=$(render_config nginx.conf)
        chown www-data "$SERVER_RUN"
        setpriv --reuid=www-data --regid=www-data --init-groups \
            fcgiwrap -c 4 -s "unix:$SERVER_RUN/fcgiwrap.sock" &
        SERVER_GROUPS+=($!)
        wait_for_path "$SERVER_RUN/fcgiwrap.sock" || { set +m; return 1; }
        nginx -e "$SERVER_RUN/nginx-start.log" -c "$conf" -g 'daemon off;' &
        SERVER_GROUPS+=($!)
        ;;
    busybox)
        conf=$(render_config busybox-httpd.conf)
        ln -s ../cgi-bin "$SERVER_SITE/www/cgi-bin"
        busybox httpd -f -p "127.0.0.1:$SERVER_PORT" -h "$SERVER_SITE/www" -c "$conf" &
        SERVER_GROUPS+=($!)
        ;;
    *-fastcgi*)
        start_fastcgi_server "$name" || { set +m; return 1; }
        ;;
    *)
        set +m
        echo "unknown server: $name" >&2
        return 1
        ;;
    esac
    set +m
    wait_for_server || { echo "$name did not come up on $SERVER_URL" >&2; dump_server_logs; return 1; }
}

wait_for_path() {
    local attempt
    for attempt in $(seq 1 100); do
        [ -e "$1" ] && return 0
        sleep 0.05
    done
    return 1
}

# wait_for_url URL: waits up to about 10 s until URL answers at all.
wait_for_url() {
    local attempt
    for attempt in $(seq 1 100); do
        curl -s -o /dev/null --max-time 1 "$1" && return 0
        sleep 0.1
    done
    return 1
}

wait_for_server() {
    wait_for_url "$SERVER_URL/"
}

dump_server_logs() {
    local log
    for log in "$SERVER_RUN"/*.log; do
        [ -s "$log" ] && { echo "--- $log"; tail -n 20 "$log"; }
    done >&2
}

# Stops every process group in SERVER_GROUPS, newest first, each by its own
# id, and waits until each is gone. Safe under `set -e`: a group that is
# already gone is no error.
stop_process_groups() {
    local i group attempt
    for ((i = ${#SERVER_GROUPS[@]} - 1; i >= 0; i--)); do
        group=${SERVER_GROUPS[i]}
        kill -TERM -- "-$group" 2>/dev/null || true
        for attempt in $(seq 1 50); do
            kill -0 -- "-$group" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL -- "-$group" 2>/dev/null || true
        wait "$group" 2>/dev/null || true
    done
    SERVER_GROUPS=()
}

# Stops every process group start_server began, its FastCGI pools, and
# removes its site.
stop_server() {
    stop_process_groups
    stop_fastcgi_pools
    if [ -n "${SERVER_SITE:-}" ]; then
        rm -rf "$SERVER_SITE"
    fi
    SERVER_SITE=
}
