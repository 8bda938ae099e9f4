#!/usr/bin/env bash
# Installs the Debian package for real, serves it with Apache, lighttpd and
# nginx + fcgiwrap on their stock Debian configs, then purges it and checks
# that nothing of it is left.
#   install_test.sh DEB
#
# The manual page: `man 7 sumora` finds it, it renders without warnings and
# its examples print what it says (tests/man/test_manpage.py); after the
# purge man finds no page.
#
# For each server: the request table of tests/servers/ (every answer byte for
# byte, and the bursts) at /sumora/cgi-bin/, the worked examples, the demo
# page and its assets with status 200 at /sumora/, the redirect from /sumora,
# the 16 KiB body cap, the security headers and refusals of
# tests/servers/header_test.sh, and the browser test against the packaged
# page.
#
# The servers run inside a network namespace of their own that holds only a
# loopback interface: the stock configs listen on port 80 (Apache's
# ports.conf, and lighttpd's, which also adds [::]:80 whatever port one sets
# afterwards), and in the namespace that port is free and reaches nothing
# outside. Their pid files, logs and sockets go to a temporary folder; the
# one exception is fcgiwrap's socket, /run/fcgiwrap.socket, the path the
# packaged nginx snippet names.
#
# Needs root and apt-get (it installs and purges the package) and network
# namespaces; otherwise it says why and exits 77 (skipped). It undoes what it
# enabled (cgid and headers, lighttpd's deflate) and fails if anything of the package or of
# the servers' enabled configuration differs from before.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
. "$here/install_lib.sh"

# ---------------------------------------------------------------------------
# Inside the network namespace: start each server, test it, stop it.

# nginx with a test server block that includes the packaged snippet, and
# fcgiwrap on the snippet's socket, set up as Debian's fcgiwrap.socket unit
# does (owned by www-data, mode 0660, the programs run as www-data).
start_nginx() {
    local dir="$work/nginx"
    mkdir -p "$dir"
    start_group spawn-fcgi -n -s /run/fcgiwrap.socket -M 0660 -U www-data -G www-data \
        -u www-data -g www-data -- /usr/sbin/fcgiwrap -c 4
    wait_until test -S /run/fcgiwrap.socket || fail "fcgiwrap did not create /run/fcgiwrap.socket"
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
    server {
        listen 127.0.0.1:80;
        server_name localhost;
        include /etc/nginx/snippets/sumora.conf;
    }
}
EOF
    start_group nginx -e "$dir/error.log" -c "$dir/nginx.conf" -g 'daemon off;'
}

# check_status METHOD URL BODY_FILE WANT_STATUS: the status of one request.
check_status() {
    local method=$1 url=$2 body=$3 want=$4 args=(-s --max-time 10 -o /dev/null -w '%{http_code}')
    [ "$method" = GET ] || args+=(-X "$method" -H 'Content-Type: application/x-www-form-urlencoded'
        --data-binary "@$body")
    local got
    got=$(curl "${args[@]}" "$url") || true
    [ "$got" = "$want" ] || fail "$server: $method $url gave status $got, want $want"
}

check_site() {
    check_examples_and_page

    # Bodies over 16 KiB are refused before a program runs; 16 KiB pass.
    head -c 16384 /dev/zero | tr '\0' x >"$work/body-16k"
    head -c 20000 /dev/zero | tr '\0' x >"$work/body-20k"
    check_status POST "$base/cgi-bin/sumbare_body" "$work/body-16k" 200
    check_status POST "$base/cgi-bin/sumbare_body" "$work/body-20k" 413

    # The security headers, compression, TRACE, versions, and dotfiles and
    # backups planted beside the packaged page.
    bash "$repo/tests/servers/header_test.sh" --at "$base" --docroot /usr/share/sumora/www "$table_name" ||
        fail "$server: the security headers or refusals failed at $base"

    # The whole request table and the bursts of the server tests.
    bash "$repo/tests/servers/server_test.sh" --at "$base" "$table_name" ||
        fail "$server: the request table failed at $base"

    # The demo page in chromium, at the prefix.
    SUMORA_URL=$base SCREENSHOT_DIR="$screenshots/$server" \
        node --test "$repo/tests/browser/demo.test.mjs" ||
        fail "$server: the browser test failed at $base"
}

serve_all() {
    work=$1 screenshots=$2
    base=http://127.0.0.1/sumora
    trap 'stop_process_groups' EXIT
    trap 'exit 1' INT TERM
    ip link set lo up

    for server in apache lighttpd nginx; do
        echo "--- $server"
        case $server in
        apache) table_name=apache-cgid; start_apache ;;
        lighttpd) table_name=lighttpd; start_lighttpd ;;
        nginx) table_name=nginx; start_nginx ;;
        esac
        if ! wait_until up; then
            find "$work/$server" -name '*.log' -exec tail -n 20 {} + >&2 || true
            fail "$server did not start"
        fi
        check_site
        stop_process_groups
        rm -f /run/fcgiwrap.socket
        echo "$server: serves the package at $base"
    done
}

if [ "${1:-}" = --serve-all ]; then
    serve_all "$2" "$3"
    exit 0
fi

# ---------------------------------------------------------------------------
# On the machine: install, enable, serve (in the namespace), purge, compare.

[ $# -eq 1 ] || fail "usage: install_test.sh DEB"
deb=$(realpath "$1")
[ -f "$deb" ] || fail "no package at $1"
[ "$(id -u)" -eq 0 ] || skip "the package install test must run as root: it installs and purges the package"
command -v apt-get >/dev/null 2>&1 || skip "the package install test needs apt-get"
unshare --net true 2>/dev/null || skip "the package install test needs network namespaces (unshare --net)"

. "$repo/scripts/packages.sh"
need_packages apache2 lighttpd lighttpd-mod-deflate nginx fcgiwrap spawn-fcgi curl chromium iproute2 util-linux \
    man-db groff-base
need_command node nodejs
need_command npm npm
[ -d "$repo/tests/browser/node_modules/playwright-core" ] ||
    npm ci --prefix "$repo/tests/browser" --no-audit --no-fund --loglevel=error

undo_begin install_test sumora
[ ! -e /run/fcgiwrap.socket ] || fail "/run/fcgiwrap.socket exists: another fcgiwrap serves it"

work=$(mktemp -d /tmp/sumora-install.XXXXXX)
will_change path "$work"
chmod 755 "$work" # apt's _apt user reads the package, www-data the folders under it
screenshots="$(dirname "$deb")/screenshots"

# What the package and the servers' enabled configuration look like now.
enabled_state() {
    find /etc/apache2/conf-enabled /etc/apache2/mods-enabled /etc/apache2/sites-enabled \
        /etc/lighttpd/conf-enabled /etc/nginx/sites-enabled /etc/nginx/snippets \
        -mindepth 1 -printf '%p -> %l\n' | sort
}
package_paths() {
    dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\./|/|' -e 's|/$||' | grep -v '^\.\?$' | sort
}

echo "--- before the install: the servers' stock configs pass their tests"
config_tests
enabled_state >"$work/enabled-before"
path_state >"$work/paths-before"

echo "--- apt-get install $(basename "$deb")"
cp "$deb" "$work/"
chmod 644 "$work/$(basename "$deb")"
will_change package sumora
will_change path /run/fcgiwrap.socket
apt_get install -y --no-install-recommends "$work/$(basename "$deb")"
[ "$(dpkg-query -W -f='${Version}' sumora)" = "$(dpkg-deb -f "$deb" Version)" ] ||
    fail "dpkg does not list sumora $(dpkg-deb -f "$deb" Version) as installed"
[ -L /etc/apache2/conf-enabled/sumora.conf ] || fail "the install did not enable Apache's sumora.conf"
for program in sumbare_query sumbare_body ajax/sumbare_either sumpage_query sumpage_body; do
    [ -x "/usr/lib/cgi-bin/sumora/$program" ] || fail "no program /usr/lib/cgi-bin/sumora/$program"
done

echo "--- man 7 sumora: the page renders and its examples print what it says"
[ "$(man -w 7 sumora)" = /usr/share/man/man7/sumora.7.gz ] ||
    fail "man -w 7 sumora does not find /usr/share/man/man7/sumora.7.gz"
/usr/bin/python3 -m pytest -c "$repo/tests/pytest.ini" --rootdir "$repo/tests" -q "$repo/tests/man" \
    --man-page installed --cgi-dir /usr/lib/cgi-bin/sumora ||
    fail "the installed page sumora(7) or its examples fail"

echo "--- a2enmod cgid headers, lighty-enable-mod sumora deflate"
for module in cgid headers; do
    if [ ! -e "/etc/apache2/mods-enabled/$module.load" ]; then
        will_change apache-module "$module"
        a2enmod -q "$module"
    fi
done
cgi_was_off=no setenv_was_off=no
[ -e /etc/lighttpd/conf-enabled/10-cgi.conf ] || cgi_was_off=yes
[ -e /etc/lighttpd/conf-enabled/05-setenv.conf ] || setenv_was_off=yes
if [ ! -e /etc/lighttpd/conf-enabled/20-deflate.conf ]; then
    will_change lighttpd-module deflate
    lighty-enable-mod deflate
fi
lighty-enable-mod sumora
[ -L /etc/lighttpd/conf-enabled/50-sumora.conf ] || fail "lighty-enable-mod sumora did not enable it"
# The snippet loads mod_cgi and mod_setenv itself, so enabling it leaves
# Debian's cgi and setenv modules (and cgi's /cgi-bin/ mapping) as they were,
# and nothing is left after the purge.
if [ "$cgi_was_off" = yes ] && [ -e /etc/lighttpd/conf-enabled/10-cgi.conf ]; then
    fail "lighty-enable-mod sumora enabled lighttpd's cgi module too"
fi
if [ "$setenv_was_off" = yes ] && [ -e /etc/lighttpd/conf-enabled/05-setenv.conf ]; then
    fail "lighty-enable-mod sumora enabled lighttpd's setenv module too"
fi

unshare --net -- bash "$0" --serve-all "$work" "$screenshots"

echo "--- apt-get purge sumora"
apt_get purge -y sumora
if dpkg-query -W -f='${Status}' sumora 2>/dev/null | grep -q 'installed'; then
    fail "sumora is still installed after the purge"
fi
if man -w 7 sumora >/dev/null 2>&1; then
    fail "man 7 sumora still finds a page after the purge: $(man -w 7 sumora)"
fi
if [ -e /etc/lighttpd/conf-enabled/50-sumora.conf ] || [ -L /etc/lighttpd/conf-enabled/50-sumora.conf ]; then
    fail "the purge left lighttpd's conf-enabled/50-sumora.conf"
fi
# The servers' configs must pass with the package gone.
config_tests

# What the test enabled goes too; the scratch folder stays for the comparison.
undo_all "$work"

path_state >"$work/paths-after"
diff -u "$work/paths-before" "$work/paths-after" || fail "the purge left files of the package behind"
enabled_state >"$work/enabled-after"
diff -u "$work/enabled-before" "$work/enabled-after" || fail "the servers' enabled configuration differs from before"
config_tests
echo "install test passed: installed, served by apache, lighttpd and nginx at /sumora/, purged without a trace"
