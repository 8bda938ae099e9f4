#!/usr/bin/env bash
# Installs both Debian packages for real, switches Apache, lighttpd and nginx
# from CGI to FastCGI as README.Debian of sumora-fastcgi says, serves Sumora
# through each on their stock Debian configs, switches back, purges both
# packages and checks that nothing of them is left.
#   fastcgi_install_test.sh SUMORA_DEB SUMORA_FASTCGI_DEB
#
# For each server: the worked examples, the demo page and the redirect at
# /sumora/, the 16 KiB body cap (a declared length and a chunked body), and
# the request table with the bursts of tests/servers/ at /sumora/cgi-bin/,
# every answer byte for byte.
#
# systemd cannot run here, so the pools of the socket units are started as
# systemd would start them: each installed socket unit's ListenStream,
# SocketUser, SocketGroup, SocketMode and DirectoryMode made by spawn-fcgi,
# which puts the listening socket on descriptor 0 as StandardInput=socket
# does, and the service's ExecStart run on it with the environment and the
# user of the unit and its drop-in. lighttpd starts its own pools.
#
# The servers run inside a network namespace that holds only a loopback
# interface, on the stock configs' port 80. Their pid files and logs go to a
# temporary folder; the pools' sockets are where the units put them,
# /run/sumora/fcgi/ (the packaged snippets name that folder), and lighttpd's
# in /run/lighttpd/, made as lighttpd's tmpfiles.d entry makes it.
#
# After the purge: no file of either package, no socket, no enabled config
# (Apache's modules and confs, lighttpd's conf-enabled, nginx's snippets,
# systemd's links of the pools), no process and no file of the _sumora
# account, which stays locked and expired (Debian keeps the system accounts
# of purged packages).
#
# Needs root, apt-get and network namespaces; otherwise it says why and
# exits 77 (skipped).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
. "$here/install_lib.sh"
programs=(sumbare_query sumbare_body ajax/sumbare_either sumpage_query sumpage_body)
account=_sumora
units=/lib/systemd/system

# ---------------------------------------------------------------------------
# Inside the network namespace: start each server, test it, stop it.

# unit_values FILE... KEY: the values KEY is given in the unit FILEs, in order.
unit_values() {
    local key=${!#}
    sed -n "s/^$key=//p" "${@:1:$#-1}"
}
# unit_value FILE... KEY: the value that holds (the last one).
unit_value() {
    unit_values "$@" | tail -n 1
}

# start_pool NAME: the pool of sumora-fcgi@NAME.socket (NAME with "/"), as
# systemd would start it on the first connection.
start_pool() {
    local name=$1 socket_unit=$units/sumora-fcgi@.socket service_units
    service_units=("$units/sumora-fcgi@.service" "$units"/sumora-fcgi@.service.d/*.conf)
    local listen user group mode dirmode run_user run_group
    listen=$(unit_value "$socket_unit" ListenStream | sed "s|%I|$name|g")
    user=$(unit_value "$socket_unit" SocketUser)
    group=$(unit_value "$socket_unit" SocketGroup)
    mode=$(unit_value "$socket_unit" SocketMode)
    dirmode=$(unit_value "$socket_unit" DirectoryMode)
    run_user=$(unit_value "${service_units[@]}" User)
    run_group=$(unit_value "${service_units[@]}" Group)
    [ "$(unit_value "${service_units[@]}" StandardInput)" = socket ] ||
        fail "the service does not take its socket on standard input"
    local exec_start environment=()
    exec_start=$(sed -n '/^ExecStart=/,/[^\\]$/p' "${service_units[@]}" |
        sed -e 's/^ExecStart=//' -e 's/\\$//' | tr -d '\n' | sed "s|%I|$name|g")
    mapfile -t environment < <(unit_values "${service_units[@]}" Environment)
    # The folders systemd makes for the socket, each with DirectoryMode.
    local dir=/ part
    for part in $(dirname "$listen" | tr / ' '); do
        dir=$dir$part/
        [ -d "$dir" ] || mkdir -m "$dirmode" "$dir"
    done
    eval "set -- $exec_start"
    # spawn-fcgi gives a socket to root only as -U root, which it refuses:
    # the socket is made as the responders' and given to root at once, before
    # any server runs that could connect.
    local owner=(-U "$user")
    [ "$user" = root ] && owner=()
    start_group env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "${environment[@]}" \
        spawn-fcgi -n -s "$listen" -M "$mode" "${owner[@]}" -G "$group" -u "$run_user" -g "$run_group" -- "$@"
    wait_until test -S "$listen" || fail "the pool of $name made no socket at $listen"
    chown "$user" "$listen"
    sockets+=("$listen")
}

# The sockets as the socket units make them: root's, group www-data, 0660.
check_sockets() {
    local socket
    for socket in "${sockets[@]}"; do
        [ "$(stat -c '%U %G %a' "$socket")" = "root www-data 660" ] ||
            fail "$socket is $(stat -c '%U %G %a' "$socket"), want root www-data 660"
    done
}

# check_responders USER DIR COUNT: COUNT responders of each program run
# from DIR as USER.
check_responders() {
    local user=$1 dir=$2 count=$3 program pid found
    for program in "${programs[@]}"; do
        found=0
        for pid in $(ps -u "$user" -o pid=); do
            [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$dir/$program" ] && found=$((found + 1))
        done
        [ "$found" -eq "$count" ] || { echo "$server: $found responders of $program run as $user, want $count" >&2; return 1; }
    done
}

# Whether any responder runs, as anyone.
responders_left() {
    local pid
    for pid in $(ps -eo pid=); do
        case "$(readlink "/proc/$pid/exe" 2>/dev/null)" in /usr/lib/sumora-fastcgi/*) return 0 ;; esac
    done
    return 1
}

# nginx with a test site that includes the packaged snippets as
# README.Debian says: the upstreams in the http block, the locations in the
# server block.
start_nginx() {
    local dir="$work/nginx"
    mkdir -p "$dir"
    cat >"$dir/nginx.conf" <<EOF
user www-data;
worker_processes 2;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events {
    worker_connections 256;
}
http {
    include /etc/nginx/mime.types;
    access_log off;
    include /etc/nginx/snippets/sumora-fastcgi-upstreams.conf;
    server {
        listen 127.0.0.1:80;
        server_name localhost;
        include /etc/nginx/snippets/sumora-fastcgi.conf;
    }
}
EOF
    start_group nginx -e "$dir/error.log" -c "$dir/nginx.conf" -g 'daemon off;'
}

# request_status ARGS...: the status curl gets for one request.
request_status() {
    curl -s --max-time 10 -o /dev/null -w '%{http_code}' "$@" || true
}

# check_headers PATH KIND: the security headers every setup sends
# (tests/servers/security_headers.tsv) on PATH's answer, KIND's (program or
# static) with those for all answers, each exactly once.
check_headers() {
    local path=$1 kind=$2 headers where want name checked=0
    headers=$(curl -s --max-time 10 -o /dev/null -D - "$base$path" | tr -d '\r') || true
    while IFS=$'\t' read -r where want; do
        [ "$where" = all ] || [ "$where" = "$kind" ] || continue
        name=${want%%:*}
        [ "$(grep -ic "^$name:" <<<"$headers")" -eq 1 ] && grep -qixF "$want" <<<"$headers" ||
            fail "$server: $path lacks the one header '$want'; it has: $headers"
        checked=$((checked + 1))
    done < <(grep -v '^#' "$repo/tests/servers/security_headers.tsv")
    [ "$checked" -ge 6 ] || fail "only $checked headers read from tests/servers/security_headers.tsv"
}

check_site() {
    check_examples_and_page
    # Only the five programs are under cgi-bin/.
    local status
    status=$(request_status "$base/cgi-bin/sumbare_query_x?a=1&b=2")
    [ "$status" = 404 ] || fail "$server: $base/cgi-bin/sumbare_query_x gave status $status, want 404"

    # Bodies over 16 KiB are refused before a responder sees them: a
    # declared length, and (where the server reads it whole) a chunked one.
    local body_url="$base/cgi-bin/sumbare_body" type='Content-Type: application/x-www-form-urlencoded'
    [ "$(request_status -H "$type" --data-binary "@$work/body-16k" "$body_url")" = 200 ] ||
        fail "$server: a 16 KiB body was refused"
    [ "$(request_status -H "$type" --data-binary "@$work/body-20k" "$body_url")" = 413 ] ||
        fail "$server: a 20 000 byte body was not refused with 413"
    if [ "$server" != apache ]; then
        [ "$(request_status -H "$type" -H 'Transfer-Encoding: chunked' --data-binary "@$work/body-20k" \
            "$body_url")" = 413 ] || fail "$server: a chunked 20 000 byte body was not refused with 413"
    fi

    # The security headers, the same on the page and on an answer, which is
    # never cached; no dotfile is served.
    check_headers /index.html static
    check_headers '/cgi-bin/sumbare_query?a=3&b=4' program
    status=$(request_status "$base/.env")
    [ "$status" = 403 ] || [ "$status" = 404 ] || fail "$server: $base/.env gave status $status"

    # The whole request table and the bursts of the server tests.
    bash "$repo/tests/servers/server_test.sh" --at "$base" "$table_name" ||
        fail "$server: the request table failed at $base"
}

serve_all() {
    work=$1
    base=http://127.0.0.1/sumora
    sockets=()
    trap 'stop_process_groups' EXIT
    trap 'exit 1' INT TERM
    ip link set lo up
    head -c 16384 /dev/zero | tr '\0' x >"$work/body-16k"
    head -c 20000 /dev/zero | tr '\0' x >"$work/body-20k"

    echo "--- the pools of the socket units, as systemd would start them"
    local program
    for program in "${programs[@]}"; do
        start_pool "$program"
    done
    check_sockets
    responders=$(unit_values "$units/sumora-fcgi@.service" "$units"/sumora-fcgi@.service.d/*.conf Environment |
        sed -n 's/^SUMORA_RESPONDERS=//p' | tail -n 1)
    server=pools
    # Every responder of the units' pools runs as the package's account.
    wait_until check_responders "$account" /usr/lib/sumora-fastcgi "$responders" 2>/dev/null ||
        check_responders "$account" /usr/lib/sumora-fastcgi "$responders" || fail "the pools did not start"
    [ "$(ps -eo pid= | while read -r pid; do readlink "/proc/$pid/exe" 2>/dev/null; done |
        grep -c '^/usr/lib/sumora-fastcgi/')" -eq $((responders * ${#programs[@]})) ] ||
        fail "responders run as another user than $account"
    local pools=("${SERVER_GROUPS[@]}")

    for server in apache lighttpd nginx; do
        echo "--- $server"
        case $server in
        apache) table_name=apache-fastcgi; start_apache ;;
        lighttpd) table_name=lighttpd-fastcgi; start_lighttpd ;;
        nginx) table_name=nginx-fastcgi; start_nginx ;;
        esac
        if ! wait_until up; then
            find "$work/$server" -name '*.log' -exec tail -n 20 {} + >&2 || true
            fail "$server did not start"
        fi
        check_site
        if [ "$server" = lighttpd ]; then
            # lighttpd's own pools, as its own user; the units' pools go on.
            check_responders www-data /usr/lib/sumora-fastcgi 4 || fail "lighttpd's pools are not as configured"
        fi
        # Stop the server, not the pools.
        local server_groups=("${SERVER_GROUPS[@]:${#pools[@]}}")
        SERVER_GROUPS=("${server_groups[@]}")
        stop_process_groups
        SERVER_GROUPS=("${pools[@]}")
        echo "$server: serves the FastCGI responders at $base"
    done
    check_sockets
    stop_process_groups
    if responders_left; then fail "responders outlived their pools and servers"; fi
}

if [ "${1:-}" = --serve-all ]; then
    serve_all "$2"
    exit 0
fi

# ---------------------------------------------------------------------------
# On the machine: install, switch to FastCGI, serve (in the namespace),
# switch back, purge, compare.

[ $# -eq 2 ] || fail "usage: fastcgi_install_test.sh SUMORA_DEB SUMORA_FASTCGI_DEB"
debs=("$(realpath "$1")" "$(realpath "$2")")
for deb in "${debs[@]}"; do
    [ -f "$deb" ] || fail "no package at $deb"
done
[ "$(id -u)" -eq 0 ] || skip "the FastCGI package install test must run as root: it installs and purges the packages"
command -v apt-get >/dev/null 2>&1 || skip "the FastCGI package install test needs apt-get"
unshare --net true 2>/dev/null || skip "the FastCGI package install test needs network namespaces (unshare --net)"

. "$repo/scripts/packages.sh"
need_packages apache2 lighttpd nginx spawn-fcgi curl iproute2 util-linux procps systemd passwd

undo_begin fastcgi_install_test sumora sumora-fastcgi
[ ! -e /run/sumora ] || fail "/run/sumora exists: something else uses the sockets' folder"
[ -z "$(ps -u "$account" -o pid= 2>/dev/null)" ] || fail "processes of $account run already"

work=$(mktemp -d /tmp/sumora-fastcgi-install.XXXXXX)
will_change path "$work"
chmod 755 "$work" # apt's _apt user reads the packages, www-data the folders under it

# What the packages and the servers' enabled configuration look like now.
enabled_state() {
    find /etc/apache2/conf-enabled /etc/apache2/mods-enabled /etc/apache2/sites-enabled \
        /etc/lighttpd/conf-enabled /etc/nginx/sites-enabled /etc/nginx/snippets /etc/nginx/conf.d \
        -mindepth 1 -printf '%p -> %l\n' | sort
    find /etc/systemd/system /var/lib/apache2 -name '*sumora*' -printf '%p -> %l\n' | sort
}
package_paths() {
    local deb
    for deb in "${debs[@]}"; do
        dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\./|/|' -e 's|/$||' | grep -v '^\.\?$'
    done | sort -u
}
note_mod() { # MODULE is disabled again at the end if it is off now
    if [ ! -e "/etc/apache2/mods-enabled/$1.load" ]; then
        will_change apache-module "$1"
    fi
}

echo "--- before the install: the servers' stock configs pass their tests"
config_tests
enabled_state >"$work/enabled-before"
path_state >"$work/paths-before"

echo "--- apt-get install $(basename "${debs[0]}") $(basename "${debs[1]}")"
cp "${debs[@]}" "$work/"
chmod 644 "$work"/*.deb
will_change package sumora
will_change package sumora-fastcgi
apt_get install -y --no-install-recommends "$work/$(basename "${debs[0]}")" "$work/$(basename "${debs[1]}")"
for package in sumora sumora-fastcgi; do
    dpkg-query -W -f='${Status}' "$package" | grep -q 'install ok installed' || fail "$package is not installed"
done

echo "--- what the install gives"
for program in "${programs[@]}"; do
    responder=/usr/lib/sumora-fastcgi/$program
    [ -x "$responder" ] || fail "no responder $responder"
    # Linked against Debian's libfcgi, a position-independent executable
    # with full RELRO; the CGI program stays static PIE.
    readelf -d "$responder" | grep -q 'NEEDED.*\[libfcgi\.so\.0\]' || fail "$responder does not load libfcgi.so.0"
    readelf -d "$responder" | grep -q 'FLAGS_1.*NOW.*PIE' || fail "$responder is not PIE with BIND_NOW"
    readelf -lW "$responder" | grep -q GNU_RELRO || fail "$responder has no RELRO"
    readelf -d "/usr/lib/cgi-bin/sumora/$program" | grep -q NEEDED && fail "/usr/lib/cgi-bin/sumora/$program is not static"
    readelf -h "/usr/lib/cgi-bin/sumora/$program" | grep -q 'DYN (Position-Independent' ||
        fail "/usr/lib/cgi-bin/sumora/$program is not static PIE"
done
dpkg-deb -f "${debs[1]}" Depends | grep -q 'libfcgi0ldbl' || fail "sumora-fastcgi does not depend on libfcgi0ldbl"
IFS=: read -r _ _ uid _ _ home shell < <(getent passwd "$account") || fail "the install made no account $account"
[ "$uid" -lt 1000 ] && [ "$home" = /nonexistent ] && [ "$shell" = /usr/sbin/nologin ] ||
    fail "$account is not a system account without home and shell: uid $uid, $home, $shell"
[ "$(getent shadow "$account" | cut -d: -f8)" = "" ] || fail "$account is expired after the install"
# Disabled until enabled: no Apache conf, no lighttpd module, no pool.
[ ! -e /etc/apache2/conf-enabled/sumora-fastcgi.conf ] || fail "the install enabled Apache's sumora-fastcgi.conf"
[ ! -e /etc/lighttpd/conf-enabled/50-sumora-fastcgi.conf ] || fail "the install enabled lighttpd's sumora-fastcgi"
[ -z "$(find /etc/systemd/system -name 'sumora-fcgi@*')" ] || fail "the install enabled a pool"
if command -v systemd-analyze >/dev/null; then
    mkdir "$work/units"
    for instance in sumbare_query ajax-sumbare_either; do
        for kind in socket service; do
            ln -s "$units/sumora-fcgi@.$kind" "$work/units/sumora-fcgi@$instance.$kind"
        done
    done
    messages=$(cd "$work/units" && systemd-analyze verify --man=no ./*.socket ./*.service 2>&1) ||
        fail "systemd-analyze verify: $messages"
    [ -z "$messages" ] || fail "systemd-analyze verify says: $messages"
fi

echo "--- from CGI to FastCGI, as README.Debian says"
note_mod proxy
note_mod proxy_fcgi
note_mod rewrite
note_mod headers
a2disconf -q sumora
a2enmod -q proxy_fcgi rewrite headers
a2enconf -q sumora-fastcgi
fastcgi_was_off=no
[ -e /etc/lighttpd/conf-enabled/10-fastcgi.conf ] || fastcgi_was_off=yes
[ "$fastcgi_was_off" = no ] || will_change lighttpd-module fastcgi
[ -e /etc/lighttpd/conf-enabled/10-cgi.conf ] || will_change lighttpd-module cgi
# The two snippets exclude each other.
lighty-enable-mod sumora
if lighty-enable-mod sumora-fastcgi >/dev/null 2>&1; then
    fail "lighty-enable-mod enabled sumora-fastcgi beside sumora"
fi
lighty-disable-mod sumora
lighty-enable-mod sumora-fastcgi
# The snippet loads mod_fastcgi itself: no other module is enabled that the
# purge would have to guess about.
if [ "$fastcgi_was_off" = yes ] && [ -e /etc/lighttpd/conf-enabled/10-fastcgi.conf ]; then
    fail "lighty-enable-mod sumora-fastcgi enabled fastcgi as well"
fi
# The pools, enabled as README.Debian says (no systemd runs here to start
# them: serve_all does).
systemctl enable sumora-fcgi@sumbare_query.socket sumora-fcgi@sumbare_body.socket \
    sumora-fcgi@ajax-sumbare_either.socket sumora-fcgi@sumpage_query.socket sumora-fcgi@sumpage_body.socket
[ "$(find /etc/systemd/system -name 'sumora-fcgi@*.socket' -type l | wc -l)" -eq 5 ] ||
    fail "systemctl enable did not enable five pools"
# lighttpd's runtime folder, as its tmpfiles.d entry makes it at boot.
if [ ! -d /run/lighttpd ]; then
    will_change path /run/lighttpd
    install -d -m 0750 -o www-data -g www-data /run/lighttpd
fi
config_tests

unshare --net -- bash "$0" --serve-all "$work"
[ -z "$(ps -u "$account" -o pid=)" ] || fail "processes of $account outlived the pools"

echo "--- and back to CGI"
a2disconf -q sumora-fastcgi
a2enconf -q sumora
lighty-disable-mod sumora-fastcgi
lighty-enable-mod sumora
config_tests
lighty-disable-mod sumora

echo "--- apt-get purge sumora-fastcgi sumora"
apt_get purge -y sumora-fastcgi sumora
for package in sumora sumora-fastcgi; do
    if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'installed'; then
        fail "$package is still installed after the purge"
    fi
done
[ ! -e /run/sumora ] || fail "the purge left /run/sumora: $(find /run/sumora)"
config_tests

# What the test enabled goes too; the scratch folder stays for the comparison.
undo_all "$work"

path_state >"$work/paths-after"
diff -u "$work/paths-before" "$work/paths-after" || fail "the purge left files of the packages behind"
enabled_state >"$work/enabled-after"
diff -u "$work/enabled-before" "$work/enabled-after" || fail "the servers' enabled configuration differs from before"
# The account stays, locked and expired, and owns nothing.
getent passwd "$account" >/dev/null || fail "the purge removed the account $account"
[ "$(getent shadow "$account" | cut -d: -f8)" = 1 ] || fail "the purge did not expire $account"
getent shadow "$account" | cut -d: -f2 | grep -q '^!' || fail "the purge did not lock $account"
owned=$(find /etc /run /var /tmp /srv /opt /home /usr /dev/shm -xdev -user "$account" 2>/dev/null | head -n 5)
[ -z "$owned" ] || fail "files of $account are left: $owned"
config_tests
echo "FastCGI install test passed: installed, served through apache, lighttpd and nginx, purged without a trace"
