# shellcheck shell=bash
# Sourced by bench/run after its own tables, with its variables (out, site,
# wrk_turns, wrk_seconds, quick) and functions (serve, stop_servers): the
# FastCGI responders against the CGI programs and a static file, behind
# lighttpd and behind nginx, in shuffled turns per server, at 16 and 64
# connections, with a pool of 4 responder processes and one of one per core
# (lighttpd: bin-path's max-procs; nginx: one responder with that many
# workers, as deploy/spawn-fcgi-pool.sh starts it); then the resident size of
# a responder over many requests.

cores=$(nproc)
stop_servers

# wrk_rate PATH CONNECTIONS: requests per second for one wrk run.
wrk_rate() {
    local threads=2
    [ "$2" -gt 16 ] && threads=4
    wrk -t "$threads" -c "$2" -d "${wrk_seconds}s" "$SERVER_URL$1" | awk '/Requests\/sec/ { print $2 }'
}

# measure_turns SERVER FILE: wrk_turns turns, each measuring every kind at
# both connection counts in a shuffled order; one line per turn in FILE.
measure_turns() {
    local turn kind conns
    declare -A where=([cgi]="/cgi-bin/sumbare_query?a=3&b=4" [static]="/seven.txt"
                      [fcgi4]="/fcgi4/sumbare_query?a=3&b=4" [fcgicores]="/fcgicores/sumbare_query?a=3&b=4")
    : >"$2"
    for ((turn = 1; turn <= wrk_turns; turn++)); do
        declare -A rate=()
        for kind in $(printf '%s\n' cgi:16 static:16 fcgi4:16 fcgicores:16 cgi:64 static:64 fcgi4:64 fcgicores:64 | shuf); do
            rate[$kind]=$(wrk_rate "${where[${kind%:*}]}" "${kind#*:}")
        done
        for conns in 16 64; do
            echo "$1 $conns ${rate[cgi:$conns]} ${rate[static:$conns]} ${rate[fcgi4:$conns]} ${rate[fcgicores:$conns]}" >>"$2"
        done
    done
}

# lighttpd as in bench/run (4 workers) with two bin-path pools beside the CGI
# programs: the shipped lighttpd-fastcgi.conf's settings at other URLs.
echo "FastCGI behind lighttpd and nginx, $wrk_turns turns of 8 wrk runs of ${wrk_seconds}s each..." >&2
serve lighttpd-fcgi lighttpd "$site" --append "$(cat <<LIGHTTPD
server.max-worker = 4
server.modules += ("mod_fastcgi")
fastcgi.server = (
    "/fcgi4/sumbare_query" => (( "bin-path" => sumora_root + "/fcgi-bin/sumbare_query",
        "socket" => sumora_run + "/fcgi4.sock", "max-procs" => 4, "check-local" => "disable" )),
    "/fcgicores/sumbare_query" => (( "bin-path" => sumora_root + "/fcgi-bin/sumbare_query",
        "socket" => sumora_run + "/fcgicores.sock", "max-procs" => $cores, "check-local" => "disable" )),
)
LIGHTTPD
)"
turns=$out/fastcgi-turns
measure_turns lighttpd "$turns.lighttpd"
stop_servers

# nginx as deploy/nginx.conf (2 workers, the CGI programs through fcgiwrap
# with 4 workers, as docs/nginx.md runs it) with spawn-fcgi pools as
# deploy/nginx-fastcgi.conf has them (each a copy of its upstream, the
# connections kept), at other URLs; and two pools of one worker each, for the
# resident size.
shipped_upstream=$(grep -E '^ *upstream sumbare_query \{' deploy/nginx-fastcgi.conf)
pool_upstream() { # POOL
    echo "$shipped_upstream" | sed -e "s|upstream sumbare_query |upstream pool_${1//-/_} |" \
        -e "s|unix:[^;]*;|unix:/run/sumora/fcgi/$1.sock;|"
}
pool_location() { # URL POOL
    printf '        location = %s { include /etc/nginx/fastcgi_params; fastcgi_keep_conn on; fastcgi_pass pool_%s; }\n' \
        "$1" "${2//-/_}"
}
for pool in pool4 poolcores rss-query rss-page; do pool_upstream "$pool"; done >"$out/nginx-pool-upstreams"
{
    pool_location /fcgi4/sumbare_query pool4
    pool_location /fcgicores/sumbare_query poolcores
    pool_location /fcgi1/sumbare_query rss-query
    pool_location /fcgi1/sumpage_body rss-page
} >"$out/nginx-pool-locations"
serve nginx-fcgi nginx "$site" --insert-before 'server {' "$out/nginx-pool-upstreams" \
    --insert-before 'location /cgi-bin/ {' "$out/nginx-pool-locations" \
    --pool pool4:4:sumbare_query --pool "poolcores:$cores:sumbare_query" \
    --pool rss-query:1:sumbare_query --pool rss-page:1:sumpage_body
measure_turns nginx "$turns.nginx"

# Resident size of one responder, after a warm-up and after many requests.
rss_requests=100000
[ "$quick" = 1 ] && rss_requests=20000
vm_rss() { awk '/^VmRSS/ { print $2 }' "/proc/$(cat "$SERVER_RUN/fcgi/$1.pid")/status"; }
rss_of() { # POOL PATH [ab options]
    local pool=$1 path=$2
    shift 2
    ab -q -n 1000 -c 4 "$@" "$SERVER_URL$path" >/dev/null
    local before
    before=$(vm_rss "$pool")
    ab -q -n "$rss_requests" -c 8 "$@" "$SERVER_URL$path" >"$out/ab-$pool.txt"
    echo "$before $(vm_rss "$pool") $(awk '/^Failed requests/ { print $3 }' "$out/ab-$pool.txt")"
}
read -r query_before query_after query_failed < <(rss_of rss-query "/fcgi1/sumbare_query?a=3&b=4")
read -r page_before page_after page_failed < <(rss_of rss-page /fcgi1/sumpage_body \
    -p "$out/body" -T application/x-www-form-urlencoded)
stop_servers

echo
echo "FastCGI responders, $cores cores, medians of $wrk_turns shuffled turns of ${wrk_seconds}s (wrk, loopback;"
echo "lighttpd: 4 workers, bin-path pools of responder processes; nginx: 2 workers, a spawn-fcgi responder with the"
echo "workers shown, connections kept as shipped ($(echo "$shipped_upstream" | grep -o 'keepalive [0-9]*') per upstream), CGI through fcgiwrap -c 4):"
echo
echo "| server | connections | CGI req/s | static req/s | FastCGI 4 req/s | FastCGI $cores req/s | FastCGI 4 vs CGI | FastCGI $cores vs CGI | FastCGI $cores vs static |"
echo "|---|---|---|---|---|---|---|---|---|"
cat "$turns.lighttpd" "$turns.nginx" | awk '
    function median(values, count,    i, j, kept) {
        for (i = 2; i <= count; i++)
            for (j = i; j > 1 && values[j - 1] > values[j]; j--) {
                kept = values[j]; values[j] = values[j - 1]; values[j - 1] = kept
            }
        return count % 2 ? values[(count + 1) / 2] : (values[count / 2] + values[count / 2 + 1]) / 2
    }
    {
        key = $1 " " $2
        if (!(key in n)) order[++keys] = key
        i = ++n[key]
        for (k = 3; k <= 6; k++) rate[key, k, i] = $k
        ratio[key, 1, i] = $5 / $3; ratio[key, 2, i] = $6 / $3; ratio[key, 3, i] = $6 / $4
    }
    END {
        for (o = 1; o <= keys; o++) {
            key = order[o]; split(key, part, " ")
            line = "| " part[1] " | " part[2]
            for (k = 3; k <= 6; k++) {
                for (i = 1; i <= n[key]; i++) a[i] = rate[key, k, i]
                line = line sprintf(" | %.0f", median(a, n[key]))
            }
            for (r = 1; r <= 3; r++) {
                for (i = 1; i <= n[key]; i++) a[i] = ratio[key, r, i]
                line = line sprintf(" | %.2f", median(a, n[key]))
            }
            print line " |"
        }
    }'
echo
echo "Resident size of one responder (KiB, VmRSS), after 1000 requests and after $rss_requests more:"
echo
echo "| responder | after 1000 | after $rss_requests more | failed requests |"
echo "|---|---|---|---|"
echo "| sumbare_query | $query_before | $query_after | $query_failed |"
echo "| sumpage_body (POST) | $page_before | $page_after | $page_failed |"
