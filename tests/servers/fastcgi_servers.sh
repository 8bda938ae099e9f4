# shellcheck shell=bash
# Sourced by server_lib.sh: the web servers in FastCGI mode, each with its
# shipped deploy/*-fastcgi.conf, answered by the installed responders.
#   lighttpd-fastcgi             lighttpd starts the pools itself (bin-path)
#   nginx-fastcgi                nginx, pools started by spawn-fcgi
#   nginx-fastcgi-keepalive      the same with connections to the pools kept
#                                open (fastcgi_keep_conn on, upstream keepalive)
#   apache-fastcgi               Apache mod_proxy_fcgi, spawn-fcgi pools
#   apache-fastcgi-reuse         the same with enablereuse=on
# SERVER_BODY_CAP_KIB, when set, raises the shipped 16 KiB body cap (tests
# of long unread bodies only). SERVER_POOL_SIZE sets the responders per
# program (default 4). SERVER_KEEPALIVE sets nginx-fastcgi-keepalive's kept
# connections per worker and pool (default 1; more only to see a stall).

FASTCGI_PIDFILES=()

# The name the request table knows a FastCGI kind by: lighttpd and nginx pass
# the same CGI variables as with their CGI programs; Apache's mod_proxy_fcgi
# has rows of its own.
table_name() {
    case "$1" in
    lighttpd-fastcgi) echo lighttpd ;;
    nginx-fastcgi*) echo nginx ;;
    apache-fastcgi*) echo apache-fastcgi ;;
    *) echo "$1" ;;
    esac
}

# raise_body_cap CONF: the cap in CONF set to SERVER_BODY_CAP_KIB.
raise_body_cap() {
    [ -n "${SERVER_BODY_CAP_KIB:-}" ] || return 0
    local kib=$SERVER_BODY_CAP_KIB
    sed -i -e "s|^server.max-request-size = 16 |server.max-request-size = $kib |" \
        -e "s|client_max_body_size 16k;|client_max_body_size ${kib}k;|" \
        -e "s|client_body_buffer_size 16k;|client_body_buffer_size ${kib}k;|" \
        -e "s|^LimitRequestBody 16384$|LimitRequestBody $((kib * 1024))|" \
        -e "s|Content-Length} -gt16384$|Content-Length} -gt$((kib * 1024))|" "$1"
}

start_pools() {
    chown www-data "$SERVER_RUN"
    bash "$SERVER_DEPLOY_DIR/spawn-fcgi-pool.sh" "$SERVER_SITE" "$SERVER_RUN" "${SERVER_POOL_SIZE:-4}" \
        www-data www-data
    local name
    for name in sumbare_query sumbare_body ajax/sumbare_either sumpage_query sumpage_body; do
        FASTCGI_PIDFILES+=("$SERVER_RUN/fcgi/$name.pid")
    done
}

# start_fastcgi_server NAME: called by start_once with SERVER_SITE, SERVER_RUN
# and SERVER_PORT set, job control on.
start_fastcgi_server() {
    local conf
    case "$1" in
    lighttpd-fastcgi)
        conf=$(render_config lighttpd-fastcgi.conf)
        raise_body_cap "$conf"
        sed -i "s|\"max-procs\" => 4,|\"max-procs\" => ${SERVER_POOL_SIZE:-4},|" "$conf"
        chown www-data "$SERVER_RUN"
        lighttpd -D -f "$conf" &
        SERVER_GROUPS+=($!)
        ;;
    nginx-fastcgi | nginx-fastcgi-keepalive)
        conf=$(render_config nginx-fastcgi.conf)
        raise_body_cap "$conf"
        if [ "$1" = nginx-fastcgi-keepalive ]; then
            # One kept connection per worker and pool: two workers pin at
            # most two of each pool's four responders. (SERVER_KEEPALIVE: the
            # stall check's own setting that breaks this rule.)
            sed -i -e "s|\\(^ *upstream [a-z_]* { server [^;]*;\\) }|\\1 keepalive ${SERVER_KEEPALIVE:-1}; }|" \
                -e 's|fastcgi_keep_conn off;|fastcgi_keep_conn on;|' "$conf"
        fi
        start_pools
        nginx -e "$SERVER_RUN/nginx-start.log" -c "$conf" -g 'daemon off;' &
        SERVER_GROUPS+=($!)
        ;;
    apache-fastcgi | apache-fastcgi-reuse)
        conf=$(render_config apache2-fastcgi.conf)
        raise_body_cap "$conf"
        if [ "$1" = apache-fastcgi-reuse ]; then
            # One server process whose pool holds at most as many connections
            # as each pool has responders, so that none waits behind another.
            sed -i 's|enablereuse=off|enablereuse=on max=4|' "$conf"
            printf '%s\n' 'ServerLimit 1' 'StartServers 1' 'ThreadsPerChild 25' 'MaxRequestWorkers 25' \
                'MinSpareThreads 5' 'MaxSpareThreads 25' >>"$conf"
        fi
        start_pools
        apache2 -f "$conf" -DFOREGROUND &
        SERVER_GROUPS+=($!)
        ;;
    *)
        return 1
        ;;
    esac
}

# Stops the spawn-fcgi pools by the PIDs they left (each responder leads a
# session of its own, outside the server's process group).
stop_fastcgi_pools() {
    local pidfile pid attempt
    for pidfile in "${FASTCGI_PIDFILES[@]}"; do
        [ -e "$pidfile" ] || continue
        for pid in $(cat "$pidfile"); do
            kill -TERM "$pid" 2>/dev/null || true
        done
        for pid in $(cat "$pidfile"); do
            for attempt in $(seq 1 50); do
                fastcgi_running "$pid" || break
                sleep 0.1
            done
            kill -KILL "$pid" 2>/dev/null || true
        done
    done
    FASTCGI_PIDFILES=()
}

# Whether process $1 still runs; a responder whose parent has gone waits as
# a zombie until init reaps it, which counts as stopped.
fastcgi_running() {
    local state
    state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
    [ -n "$state" ] && [ "$state" != Z ]
}
