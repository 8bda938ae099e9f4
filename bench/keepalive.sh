# shellcheck shell=bash disable=SC2154,SC2034  # bench/run sets the variables
# Sourced by bench/run after bench/fastcgi.sh, with its variables (out, site,
# wrk_turns, wrk_seconds) and functions (serve, stop_servers): connections
# to the FastCGI responders kept open against one connection per request,
# behind nginx and behind Apache, in shuffled turns, against a static file of
# the same server. Each server runs its shipped deploy/*-fastcgi.conf; the
# kinds are pools of sumbare_query at URLs of their own:
#   offP   the shipped setting (no reuse), a pool of P responders: the shipped
#          4, 8, and one per core
#   onP    keep-alive sized by the configs' rule, a pool of the same size
# nginx: "keepalive K" per upstream with K times worker_processes (2) below
# the pool: K = (P - 1) / 2, so 1 for 4 responders and 3 for 8. Apache: a second
# instance of the same config with a fixed number of server processes S,
# each keeping at most POOL / S connections per pool (enablereuse=on max=),
# so that all of them together never hold more connections than the pool has
# responders, beside the shipped one (mpm_event's defaults,
# enablereuse=off); each is measured against its own static file.

stop_servers
ka_cores=$(nproc)
ka_sizes=(4 8)
[ "$ka_cores" -gt 8 ] && ka_sizes+=("$ka_cores")
ka_conns=64
# Apache's reuse instance: this many server processes, each keeping at most
# POOL / this many connections per pool.
ka_apache_servers=4

# ka_rate URL: requests per second for one wrk run at ka_conns connections.
ka_rate() {
    wrk -t 4 -c "$ka_conns" -d "${wrk_seconds}s" "$1" | awk '/Requests\/sec/ { print $2 }'
}

# Each kind has a pool of its own (serve --pool, on RUN/fcgi/NAME.sock), so
# that no kind's kept connections pin another kind's responders.
# nginx: the shipped config with more upstreams and locations.
ka_nginx_pools=() ka_apache_off=() ka_apache_on=()
for size in "${ka_sizes[@]}"; do
    ka_nginx_pools+=(--pool "nginx-off$size:$size:sumbare_query" --pool "nginx-on$size:$size:sumbare_query")
    printf '    upstream ka_off%s { server unix:/run/sumora/fcgi/nginx-off%s.sock; }\n' "$size" "$size"
    printf '    upstream ka_on%s { server unix:/run/sumora/fcgi/nginx-on%s.sock; keepalive %s; }\n' \
        "$size" "$size" $(((size - 1) / 2))
done >"$out/ka-upstreams"
for size in "${ka_sizes[@]}"; do
    printf '        location = /off%s/sumbare_query { fastcgi_keep_conn off; fastcgi_pass ka_off%s; }\n' "$size" "$size"
    printf '        location = /on%s/sumbare_query { fastcgi_keep_conn on; fastcgi_pass ka_on%s; }\n' "$size" "$size"
done >"$out/ka-locations"
serve ka-nginx nginx-fastcgi "$site" --insert-before 'upstream sumbare_query ' "$out/ka-upstreams" \
    --insert-before 'location = /cgi-bin/sumbare_query ' "$out/ka-locations" "${ka_nginx_pools[@]}"
ka_nginx_url=$SERVER_URL

# Apache: the shipped config twice, each with the URLs of its pools; the
# reuse instance with a fixed number of server processes.
for size in "${ka_sizes[@]}"; do
    ka_apache_off+=(--pool "apache-off$size:$size:sumbare_query"
        --append "ProxyPassMatch \"^/off$size/sumbare_query\$\" \"unix:/run/sumora/fcgi/apache-off$size.sock|fcgi://apache-off$size/\" enablereuse=off")
    ka_apache_on+=(--pool "apache-on$size:$size:sumbare_query"
        --append "ProxyPassMatch \"^/on$size/sumbare_query\$\" \"unix:/run/sumora/fcgi/apache-on$size.sock|fcgi://apache-on$size/\" enablereuse=on max=$((size / ka_apache_servers))")
done
serve ka-apache-off apache-fastcgi "$site" "${ka_apache_off[@]}"
ka_apache_off_url=$SERVER_URL
serve ka-apache-on apache-fastcgi "$site" "${ka_apache_on[@]}" \
    --append "ServerLimit $ka_apache_servers" --append "StartServers $ka_apache_servers" \
    --append 'ThreadsPerChild 16' --append "MaxRequestWorkers $((16 * ka_apache_servers))" \
    --append 'MinSpareThreads 16' --append "MaxSpareThreads $((16 * ka_apache_servers))"
ka_apache_on_url=$SERVER_URL

# Every URL must answer 7 before anything is measured.
declare -A ka_url=(
    [nginx:static]="$ka_nginx_url/seven.txt"
    [apache-off:static]="$ka_apache_off_url/seven.txt"
    [apache-on:static]="$ka_apache_on_url/seven.txt"
)
for size in "${ka_sizes[@]}"; do
    ka_url[nginx:off$size]="$ka_nginx_url/off$size/sumbare_query?a=3&b=4"
    ka_url[nginx:on$size]="$ka_nginx_url/on$size/sumbare_query?a=3&b=4"
    ka_url[apache:off$size]="$ka_apache_off_url/off$size/sumbare_query?a=3&b=4"
    ka_url[apache:on$size]="$ka_apache_on_url/on$size/sumbare_query?a=3&b=4"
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
# turn's ratios (reuse against no reuse, each against its instance's static
# file).
echo
echo "Keep-alive to the responders, $ka_cores cores, medians of $wrk_turns shuffled turns of ${wrk_seconds}s," \
    "wrk with $ka_conns connections (loopback; load average after: $ka_load_after):"
echo "nginx: 2 workers, keepalive (responders - 1) / 2 per upstream;" \
    "Apache: mpm_event's defaults without reuse, $ka_apache_servers server processes with enablereuse=on" \
    "max=POOL/$ka_apache_servers;" \
    "static: the no-reuse instance's (reuse vs static: against the reuse instance's own)"
echo
echo "| server | responders | no reuse req/s | reuse req/s | static req/s | reuse vs no reuse | no reuse vs static | reuse vs static |"
echo "|---|---|---|---|---|---|---|---|"
awk -v sizes="${ka_sizes[*]}" '
    function median(values, count,    i, j, kept) {
        for (i = 2; i <= count; i++)
            for (j = i; j > 1 && values[j - 1] > values[j]; j--) {
                kept = values[j]; values[j] = values[j - 1]; values[j - 1] = kept
            }
        return count % 2 ? values[(count + 1) / 2] : (values[count / 2] + values[count / 2 + 1]) / 2
    }
    { rate[$1, $2] = $3; turns[$1] = 1 }
    END {
        split("nginx apache", servers, " "); pools_count = split(sizes, pools, " ")
        for (s = 1; s <= 2; s++) for (p = 1; p <= pools_count; p++) {
            server = servers[s]; pool = pools[p]
            off_static = server == "nginx" ? "nginx:static" : "apache-off:static"
            on_static = server == "nginx" ? "nginx:static" : "apache-on:static"
            n = 0
            for (t in turns) {
                n++
                off = rate[t, server ":off" pool]; on = rate[t, server ":on" pool]
                a[n] = off; b[n] = on; c[n] = rate[t, off_static]
                d[n] = on / off; e[n] = off / rate[t, off_static]; f[n] = on / rate[t, on_static]
            }
            printf "| %s | %s | %.0f | %.0f | %.0f | %.2f | %.2f | %.2f |\n", server, pool,
                median(a, n), median(b, n), median(c, n), median(d, n), median(e, n), median(f, n)
        }
    }' "$ka_turns"
