#!/usr/bin/env bash
# The event-driven responder against the libfcgi responders it replaced and
# against a static file of the same body, behind nginx with 2 workers, in one
# run of shuffled turns of wrk on sumbare_query?3&4:
#   - new:    one responder process (SUMORA_FCGI_WORKERS=1, or WORKERS), its
#             connections kept as deploy/nginx-fastcgi.conf keeps them
#             (fastcgi_keep_conn on, keepalive 32 per upstream)
#   - libfcgi: a spawn-fcgi pool of 4, one connection per request, as shipped
#             before (built from the last commit that has them)
#   - static: nginx's own file of the same one-byte body
# Prints each turn, the medians and the ratios, and the new responder's
# resident size before and after; judges nothing.
#   bench/responder.sh [TURNS [SECONDS [CONNECTIONS]]]   (default 9 4 64)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
need_packages cmake make g++ musl-tools nginx wrk curl spawn-fcgi libfcgi-dev
turns=${1:-9} seconds=${2:-4} connections=${3:-64} workers=${WORKERS:-1}

out=build/bench/responder
mkdir -p "$out"
echo "Building..." >&2
cmake -S . -B "$out/new" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$out/new" -j 8 --target sumbare_query_fcgi >/dev/null
# The libfcgi responders: the tree of the commit before the one that
# removed their driver.
removed=$(git rev-list -1 HEAD -- exchange/fastcgi_request.h)
rm -rf "$out/libfcgi-src"
mkdir -p "$out/libfcgi-src"
git archive "$removed^" | tar -x -C "$out/libfcgi-src"
cmake -S "$out/libfcgi-src" -B "$out/libfcgi" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DSUMORA_FASTCGI=ON >/dev/null
cmake --build "$out/libfcgi" -j 8 --target sumbare_query_fcgi >/dev/null

run=$(mktemp -d /tmp/sumora-bench-responder.XXXXXX)
chmod 755 "$run"
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    sleep 0.5
    for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
    rm -rf "$run"
}
trap cleanup EXIT
mkdir -p "$run/www"
printf '7' >"$run/www/static"
SUMORA_FCGI_WORKERS=$workers spawn-fcgi -n -s "$run/new.sock" -M 0666 -- \
    "$PWD/$out/new/fcgi-bin/sumbare_query" </dev/null >/dev/null 2>&1 &
pids+=($!)
spawn-fcgi -s "$run/libfcgi.sock" -M 0666 -F 4 -P "$run/libfcgi.pid" -- \
    "$PWD/$out/libfcgi/fcgi-bin/sumbare_query" >/dev/null
sed -i -e '$a\' "$run/libfcgi.pid"
mapfile -t pool <"$run/libfcgi.pid"
pids+=("${pool[@]}")
port=$((20000 + RANDOM % 20000))
cat >"$run/nginx.conf" <<CONF
worker_processes 2;
pid $run/nginx.pid;
error_log $run/error.log warn;
daemon off;
events { worker_connections 1024; }
http {
    access_log off;
    upstream new { server unix:$run/new.sock; keepalive 32; }
    upstream libfcgi { server unix:$run/libfcgi.sock; }
    server {
        listen 127.0.0.1:$port;
        root $run/www;
        include /etc/nginx/fastcgi_params;
        location = /new { fastcgi_keep_conn on; fastcgi_pass new; }
        location = /libfcgi { fastcgi_keep_conn off; fastcgi_pass libfcgi; }
        location = /static { default_type text/html; }
    }
}
CONF
nginx -c "$run/nginx.conf" &
pids+=($!)
for _ in $(seq 1 50); do
    curl -sf "http://127.0.0.1:$port/static" >/dev/null && break
    sleep 0.1
done
for kind in new libfcgi static; do
    [ "$(curl -s "http://127.0.0.1:$port/$kind?3&4")" = 7 ] || { echo "no answer 7 from $kind" >&2; exit 1; }
done
rss() {
    local pid=${pids[0]} child total
    total=$(sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$pid/status")
    for child in $(cat "/proc/$pid/task/$pid/children"); do
        total="$total + $(sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$child/status")"
    done
    echo "$total kB"
}
echo "new responder resident before: $(rss)"
declare -A rates
for turn in $(seq 1 "$turns"); do
    for kind in $(printf '%s\n' new libfcgi static | shuf); do
        rate=$(wrk -t2 -c"$connections" -d"${seconds}s" "http://127.0.0.1:$port/$kind?3&4" |
            awk '/Requests\/sec/ { print $2 }')
        rates[$kind]="${rates[$kind]:-} $rate"
        echo "turn $turn $kind $rate"
    done
done
echo "new responder resident after: $(rss)"
median() { tr ' ' '\n' | sed '/^$/d' | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
new=$(echo "${rates[new]}" | median) libfcgi=$(echo "${rates[libfcgi]}" | median) static=$(echo "${rates[static]}" | median)
echo "medians (requests/s): new $new, libfcgi pool of 4 $libfcgi, static $static"
awk -v n="$new" -v l="$libfcgi" -v s="$static" \
    'BEGIN { printf "new / static %.2f, new / libfcgi %.2f, libfcgi / static %.2f\n", n / s, n / l, l / s }'
