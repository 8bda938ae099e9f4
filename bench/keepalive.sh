# shellcheck shell=bash disable=SC2154,SC2034  # bench/run sets the variables
# Sourced by bench/run after bench/fastcgi.sh, with its variables (out, site,
# wrk_turns, wrk_seconds) and functions (serve, stop_servers): connections
# to the FastCGI responders kept open against one connection per request,
# behind nginx and behind Apache, in shuffled turns, against a static file of
# the same server. Each server runs its shipped deploy/*-fastcgi.conf with
# pools of its own at URLs of their own; a pool is one responder of
# sumbare_query with 1, 4 or one worker per core (SUMORA_FCGI_WORKERS), as
# deploy/spawn-fcgi-pool.sh starts it. A responder process holds 256
# connections at once, so the kept connections follow the shipped configs,
# not the pool's size:
#   nginx   onW: the shipped upstream (keepalive 32 per upstream, in each of
#                its 2 workers) with fastcgi_keep_conn on;
#           offW: the same upstream without keepalive, fastcgi_keep_conn off
#                (a connection per request)
#   Apache  offW: the shipped enablereuse=off (a connection per request);
#           onW: enablereuse=on with no max=, mod_proxy's own bound (a
#                connection per thread of a server process at most)
# Both of a server's kinds run in one instance of it, beside its static file.
# The table gives, per server and pool, the medians of the rates and of each
# turn's ratios, and the requests that failed in all the turns (wrk's socket
# errors and answers other than 2xx and 3xx).

stop_servers
ka_cores=$(nproc)
ka_sizes=(1 4)
case $ka_cores in 1 | 4) ;; *) ka_sizes+=("$ka_cores") ;; esac
mapfile -t ka_sizes < <(printf '%s\n' "${ka_sizes[@]}" | sort -n)
ka_conns=64
# The shipped upstream line, copied for the kept kind.
ka_shipped_upstream=$(grep -E '^ *upstream sumbare_query \{' deploy/nginx-fastcgi.conf)
ka_keepalive=$(echo "$ka_shipped_upstream" | grep -o 'keepalive [0-9]*')

# ka_rate URL: "RATE FAILED" for one wrk run at ka_conns connections.
ka_rate() {
    wrk -t 4 -c "$ka_conns" -d "${wrk_seconds}s" "$1" | awk '
        /Requests\/sec/ { rate = $2 }
        /Socket errors/ { gsub(/,/, ""); failed += $4 + $6 + $8 + $10 }
        /Non-2xx or 3xx/ { failed += $5 }
        END { print rate, failed + 0 }'
}

# Each kind has a pool of its own (serve --pool, on RUN/fcgi/NAME.sock), so
# that no kind's kept connections take another kind's places.
# nginx: the shipped config with more upstreams and locations.
ka_nginx_pools=() ka_apache_pools=()
for size in "${ka_sizes[@]}"; do
    ka_nginx_pools+=(--pool "nginx-off$size:$size:sumbare_query" --pool "nginx-on$size:$size:sumbare_query")
    printf '    upstream ka_off%s { server unix:/run/sumora/fcgi/nginx-off%s.sock; }\n' "$size" "$size"
    echo "$ka_shipped_upstream" | sed -e "s|upstream sumbare_query |upstream ka_on$size |" \
        -e "s|unix:[^;]*;|unix:/run/sumora/fcgi/nginx-on$size.sock;|"
done >"$out/ka-upstreams"
for size in "${ka_sizes[@]}"; do
    printf '        location = /off%s/sumbare_query { fastcgi_keep_conn off; fastcgi_pass ka_off%s; }\n' "$size" "$size"
    printf '        location = /on%s/sumbare_query { fastcgi_keep_conn on; fastcgi_pass ka_on%s; }\n' "$size" "$size"
done >"$out/ka-locations"
serve ka-nginx nginx-fastcgi "$site" --insert-before 'upstream sumbare_query ' "$out/ka-upstreams" \
    --insert-before 'location = /cgi-bin/sumbare_query ' "$out/ka-locations" "${ka_nginx_pools[@]}"
ka_nginx_url=$SERVER_URL

# Apache: the shipped config, mpm_event as shipped, with the URLs of both
# kinds' pools.
for size in "${ka_sizes[@]}"; do
    ka_apache_pools+=(--pool "apache-off$size:$size:sumbare_query" --pool "apache-on$size:$size:sumbare_query"
        --append "ProxyPassMatch \"^/off$size/sumbare_query\$\" \"unix:/run/sumora/fcgi/apache-off$size.sock|fcgi://apache-off$size/\" enablereuse=off"
        --append "ProxyPassMatch \"^/on$size/sumbare_query\$\" \"unix:/run/sumora/fcgi/apache-on$size.sock|fcgi://apache-on$size/\" enablereuse=on")
done
serve ka-apache apache-fastcgi "$site" "${ka_apache_pools[@]}"
ka_apache_url=$SERVER_URL

# Every URL must answer 7 before anything is measured.
declare -A ka_url=([nginx:static]="$ka_nginx_url/seven.txt" [apache:static]="$ka_apache_url/seven.txt")
for size in "${ka_sizes[@]}"; do
    for server in nginx apache; do
        base=ka_${server}_url
        ka_url[$server:off$size]="${!base}/off$size/sumbare_query?a=3&b=4"
        ka_url[$server:on$size]="${!base}/on$size/sumbare_query?a=3&b=4"
    done
done
for kind in "${!ka_url[@]}"; do
    got=$(curl -s --max-time 5 "${ka_url[$kind]}")
    [ "$got" = 7 ] || { echo "$kind answers '$got', not 7" >&2; exit 1; }
done

echo "Keep-alive to the responders behind nginx and Apache, $wrk_turns turns of ${#ka_url[@]} wrk runs" \
    "of ${wrk_seconds}s at $ka_conns connections (load average $(cut -d' ' -f1-3 /proc/loadavg))..." >&2
ka_turns=$out/keepalive-turns
: >"$ka_turns"
for ((turn = 1; turn <= wrk_turns; turn++)); do
    declare -A ka_rates=()
    for kind in $(printf '%s\n' "${!ka_url[@]}" | shuf); do
        ka_rates[$kind]=$(ka_rate "${ka_url[$kind]}")
    done
    for kind in "${!ka_url[@]}"; do echo "$turn $kind ${ka_rates[$kind]}"; done >>"$ka_turns"
done
ka_load_after=$(cut -d' ' -f1-3 /proc/loadavg)
stop_servers

# One row per server and pool: the medians of the turns' rates and of each
# turn's ratios (reuse against no reuse, each against the server's static
# file), and the failed requests of all the turns.
echo
echo "Keep-alive to the responders, $ka_cores cores, $(date -u +%Y-%m-%d), medians of $wrk_turns shuffled turns of" \
    "${wrk_seconds}s, wrk with $ka_conns connections (loopback; load average after: $ka_load_after):"
echo "one responder of sumbare_query per pool with the workers shown; nginx: the shipped config (2 workers)," \
    "no reuse fastcgi_keep_conn off, reuse the shipped $ka_keepalive per upstream with fastcgi_keep_conn on;" \
    "Apache: the shipped config (mpm_event), no reuse the shipped enablereuse=off, reuse enablereuse=on;" \
    "failed: requests that failed in all the turns, no reuse / reuse"
echo
echo "| server | workers | no reuse req/s | reuse req/s | static req/s | reuse vs no reuse | no reuse vs static | reuse vs static | failed |"
echo "|---|---|---|---|---|---|---|---|---|"
awk -v sizes="${ka_sizes[*]}" '
    function median(values, count,    i, j, kept) {
        for (i = 2; i <= count; i++)
            for (j = i; j > 1 && values[j - 1] > values[j]; j--) {
                kept = values[j]; values[j] = values[j - 1]; values[j - 1] = kept
            }
        return count % 2 ? values[(count + 1) / 2] : (values[count / 2] + values[count / 2 + 1]) / 2
    }
    { rate[$1, $2] = $3; failed[$2] += $4; turns[$1] = 1 }
    END {
        split("nginx apache", servers, " "); pools_count = split(sizes, pools, " ")
        for (s = 1; s <= 2; s++) for (p = 1; p <= pools_count; p++) {
            server = servers[s]; pool = pools[p]
            off = server ":off" pool; on = server ":on" pool; static = server ":static"
            n = 0
            for (t in turns) {
                n++
                a[n] = rate[t, off]; b[n] = rate[t, on]; c[n] = rate[t, static]
                d[n] = rate[t, on] / rate[t, off]; e[n] = rate[t, off] / rate[t, static]
                f[n] = rate[t, on] / rate[t, static]
            }
            printf "| %s | %s | %.0f | %.0f | %.0f | %.2f | %.2f | %.2f | %d / %d |\n", server, pool,
                median(a, n), median(b, n), median(c, n), median(d, n), median(e, n), median(f, n),
                failed[off], failed[on]
        }
    }' "$ka_turns"
