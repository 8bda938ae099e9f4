#!/usr/bin/env bash
# This tree's responder against the responder of an earlier commit and
# against a static file of the same body, behind nginx configured as
# shipped (deploy/nginx-fastcgi.conf itself: 2 workers, fastcgi_keep_conn on,
# the shipped keepalive per upstream), in one run of shuffled turns of wrk
# on sumbare_query?3&4. The kinds, in one list (RESPONDERS below):
#   - new:    this work tree's responder
#   - before: the responder of an earlier commit (default 893fd89, the one
#             before the responder's rewrite), built from `git archive`
#   - uncounted: this work tree's responder built with SUMORA_FCGI_METRICS=OFF,
#             which counts nothing (new / uncounted is what counting costs;
#             SUMORA_FCGI_STATUS_PATH in the environment keeps the status
#             path's parameters too, as the shipped configs do)
#   - static: nginx's own file of the same one-byte body
# Each responder runs as spawn-fcgi starts it, with WORKERS worker processes
# (SUMORA_FCGI_WORKERS, default 1), on an upstream of its own. Prints each
# turn, the medians, and the median of each turn's ratios: every responder
# against the static file and against each other (new / before shows what
# the rewrite and its confinement, whose cost is paid once at a process's
# start, do to the rate), and each responder's resident size before and
# after; judges nothing.
#   bench/responder.sh [--before COMMIT] [TURNS [SECONDS [CONNECTIONS]]]
#   (default 9 turns of 4 s at 64 connections; BEFORE=COMMIT in the
#   environment works as --before)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
need_packages cmake make g++ musl-tools nginx wrk curl spawn-fcgi git

before=${BEFORE:-893fd89}
if [ "${1:-}" = --before ]; then
    before=${2:?"usage: bench/responder.sh [--before COMMIT] [TURNS [SECONDS [CONNECTIONS]]]"}
    shift 2
fi
turns=${1:-9} seconds=${2:-4} connections=${3:-64} workers=${WORKERS:-1}
before=$(git rev-parse --verify --short "$before^{commit}")

# The responder kinds, in one list, and what each is built from: "." for this
# work tree, or a commit (its tree taken with git archive), with the cmake
# options it needs beyond a release build. A kind added here is built,
# served, measured and compared with the others.
RESPONDERS=(new before uncounted)
declare -A tree=([new]=. [before]=$before [uncounted]=.) \
    options=([new]="" [before]="" [uncounted]="-DSUMORA_FCGI_METRICS=OFF")
kinds=("${RESPONDERS[@]}" static)

out=build/bench/responder
mkdir -p "$out"
echo "Building ${RESPONDERS[*]} (before: $before)..." >&2
declare -A build
for kind in "${RESPONDERS[@]}"; do
    source=. build[$kind]=$out/$kind
    if [ "${tree[$kind]}" != . ]; then
        source=$out/src-${tree[$kind]} build[$kind]=$out/$kind-${tree[$kind]}
        if [ ! -e "$source/CMakeLists.txt" ]; then
            rm -rf "$source"
            mkdir -p "$source"
            git archive "${tree[$kind]}" | tar -x -C "$source"
        fi
    fi
    # shellcheck disable=SC2086 # the options are words
    cmake -S "$source" -B "${build[$kind]}" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DSUMORA_FASTCGI=ON \
        ${options[$kind]} >/dev/null
    cmake --build "${build[$kind]}" -j 8 --target sumbare_query_fcgi >/dev/null
done

run=$(mktemp -d /tmp/sumora-bench-responder.XXXXXX)
chmod 755 "$run"
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for _ in $(seq 1 50); do
        local alive=0
        for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
        [ "$alive" = 0 ] && break
        sleep 0.1
    done
    for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
    rm -rf "$run"
}
trap cleanup EXIT
mkdir -p "$run/www"
printf '7' >"$run/www/seven.txt"
declare -A responder_pid
for kind in "${RESPONDERS[@]}"; do
    SUMORA_FCGI_WORKERS=$workers spawn-fcgi -n -s "$run/$kind.sock" -M 0666 -- \
        "$PWD/${build[$kind]}/fcgi-bin/sumbare_query" </dev/null >/dev/null 2>"$run/$kind.log" &
    pids+=($!)
    responder_pid[$kind]=$!
done

# nginx: the shipped config, its folders and port made this run's, with one
# upstream per kind, each a copy of the shipped sumbare_query upstream on
# the kind's socket, and its location beside the shipped ones.
port=$((20000 + RANDOM % 20000))
shipped_upstream=$(grep -E '^ *upstream sumbare_query \{' deploy/nginx-fastcgi.conf)
for kind in "${RESPONDERS[@]}"; do
    echo "$shipped_upstream" | sed -e "s|upstream sumbare_query |upstream bench_$kind |" \
        -e "s|unix:[^;]*;|unix:$run/$kind.sock;|"
done >"$run/upstreams"
for kind in "${RESPONDERS[@]}"; do
    printf '        location = /cgi-bin/%s/sumbare_query { fastcgi_pass bench_%s; }\n' "$kind" "$kind"
done >"$run/locations"
# The user directive is for a master started as root.
drop_user=()
[ "$(id -u)" -eq 0 ] || drop_user=(-e '/^user /d')
sed "${drop_user[@]}" -e "s|/srv/sumora|$run|g" -e "s|/run/sumora|$run|g" \
    -e "s|127.0.0.1:8080|127.0.0.1:$port|" \
    -e "/^ *upstream sumbare_query {/{r $run/upstreams" -e "}" \
    -e "/^ *location = \/cgi-bin\/sumbare_query {/{r $run/locations" -e "}" \
    deploy/nginx-fastcgi.conf >"$run/nginx.conf"
nginx -e "$run/nginx-start.log" -c "$run/nginx.conf" -g 'daemon off;' &
pids+=($!)
declare -A url=([static]="http://127.0.0.1:$port/seven.txt?3&4")
for kind in "${RESPONDERS[@]}"; do url[$kind]="http://127.0.0.1:$port/cgi-bin/$kind/sumbare_query?3&4"; done
for _ in $(seq 1 50); do
    curl -sf --max-time 1 "${url[static]}" >/dev/null && break
    sleep 0.1
done
for kind in "${kinds[@]}"; do
    got=$(curl -s --max-time 5 "${url[$kind]}" || true)
    [ "$got" = 7 ] || { echo "$kind answers '$got', not 7" >&2; cat "$run"/*.log >&2; exit 1; }
done

# The resident size of a responder: its process and its workers.
rss() {
    local pid=$1 child total children
    total=$(awk '/^VmRSS/ { print $2 }' "/proc/$pid/status")
    read -ra children <"/proc/$pid/task/$pid/children" || true
    for child in "${children[@]}"; do
        total=$((total + $(awk '/^VmRSS/ { print $2 }' "/proc/$child/status")))
    done
    echo "$total"
}
wrk_rate() { wrk -t2 -c"$connections" -d"$1" "$2" | awk '/Requests\/sec/ { print $2 }'; }

# A second of each first, so that every kind starts its turns with its
# connections open.
for kind in "${kinds[@]}"; do wrk_rate 1s "${url[$kind]}" >/dev/null; done
for kind in "${RESPONDERS[@]}"; do echo "$kind resident before: $(rss "${responder_pid[$kind]}") KiB"; done
echo "$(nproc) cores, $(date -u +%Y-%m-%d), nginx as deploy/nginx-fastcgi.conf ($(grep -E '^worker_processes' deploy/nginx-fastcgi.conf)" \
    "$(echo "$shipped_upstream" | grep -o 'keepalive [0-9]*') per upstream, fastcgi_keep_conn on)," \
    "$workers worker(s) per responder, $turns shuffled turns of ${seconds}s, wrk -t2 -c$connections," \
    "load average $(cut -d' ' -f1-3 /proc/loadavg)"
turns_file=$run/turns
for turn in $(seq 1 "$turns"); do
    for kind in $(printf '%s\n' "${kinds[@]}" | shuf); do
        rate=$(wrk_rate "${seconds}s" "${url[$kind]}")
        echo "$turn $kind $rate" >>"$turns_file"
        echo "turn $turn $kind $rate"
    done
done
for kind in "${RESPONDERS[@]}"; do echo "$kind resident after: $(rss "${responder_pid[$kind]}") KiB"; done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

# The medians of the rates, then the median of each turn's ratios: every
# responder against static, and each pair of responders in the list's order.
awk -v kinds="${kinds[*]}" '
    function median(values, count,    i, j, kept) {
        for (i = 2; i <= count; i++)
            for (j = i; j > 1 && values[j - 1] > values[j]; j--) {
                kept = values[j]; values[j] = values[j - 1]; values[j - 1] = kept
            }
        return count % 2 ? values[(count + 1) / 2] : (values[count / 2] + values[count / 2 + 1]) / 2
    }
    function ratio(a, b,    t, n, r) {
        n = 0
        for (t = 1; t <= turns; t++) r[++n] = rate[t, a] / rate[t, b]
        return median(r, n)
    }
    { rate[$1, $2] = $3; if ($1 > turns) turns = $1 }
    END {
        count = split(kinds, kind, " ")
        line = "medians (requests/s):"
        for (k = 1; k <= count; k++) {
            n = 0
            for (t = 1; t <= turns; t++) v[++n] = rate[t, kind[k]]
            line = line sprintf(" %s %.0f%s", kind[k], median(v, n), k < count ? "," : "")
        }
        print line
        line = "medians of the ratios within each turn:"
        for (k = 1; k < count; k++) line = line sprintf(" %s/static %.2f,", kind[k], ratio(kind[k], "static"))
        for (a = 1; a < count; a++)
            for (b = a + 1; b < count; b++) line = line sprintf(" %s/%s %.2f,", kind[a], kind[b], ratio(kind[a], kind[b]))
        sub(/,$/, "", line)
        print line
    }' "$turns_file"
