#!/usr/bin/env bash
# What a seccomp filter would cost a CGI program, which is a process per
# request: fork+exec+wait of a probe that installs a filter of 1, 21 and 38
# instructions (the lengths of the responders' worker and supervisor
# filters on x86_64), against the same probe without a filter and against
# sumbare_query itself, in shuffled rounds (bench/spawn_timer.c). Prints
# each one's median time and median ratio to the unfiltered probe, and what
# each filter adds against sumbare_query's whole fork+exec+wait. The
# responders pay this once per process; docs/security.md quotes the figures
# for why the CGI programs stay unconfined. Prints figures, judges nothing.
#   bench/filter_cost.sh [ROUNDS]   (default 2000)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
need_packages cmake make g++ musl-tools linux-libc-dev
rounds=${1:-2000}
out=build/bench/filter
mkdir -p "$out"
cmake -S . -B "$out/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DSUMORA_FASTCGI=OFF >/dev/null
cmake --build "$out/build" -j 8 --target sumbare_query >/dev/null
gcc -O2 -Wall -Wextra -o "$out/spawn_timer" bench/spawn_timer.c
# Static on musl, as the programs are; the kernel's filter headers come from
# linux-libc-dev, after musl's own.
triplet=$(gcc -dumpmachine)
# 0: no filter; 21 and 38: fcgi_build_filter's worker and supervisor filters
# on x86_64 (7 fixed instructions and 14 loop calls, 17 more calls for the
# supervisor).
lengths=(0 1 21 38)
probes=()
for length in "${lengths[@]}"; do
    musl-gcc -O2 -static -idirafter /usr/include -idirafter "/usr/include/$triplet" -DINSTRUCTIONS="$length" \
        -o "$out/filter_$length" bench/filter_probe.c
    probes+=("$out/filter_$length")
done
printf 'first=3&second=4' >"$out/body"
echo "fork+exec+wait, $(nproc) cores, $(date -u +%Y-%m-%d), $rounds shuffled rounds" \
    "(load average before: $(cut -d' ' -f1-3 /proc/loadavg)):"
"$out/spawn_timer" "$rounds" "$out/body" "${probes[@]}" "$out/build/cgi-bin/sumbare_query" >"$out/times"
# What each filter adds: the probe's median less the unfiltered probe's, and
# that against sumbare_query's whole fork+exec+wait.
echo
echo "| program | median us | vs no filter (median of rounds) | added us | added vs sumbare_query | peak RSS KiB |"
echo "|---|---|---|---|---|---|"
awk -v lengths="${lengths[*]}" '
    { us[NR] = $2; ratio[NR] = $3; rss[NR] = $4 }
    END {
        split(lengths, length_of, " ")
        for (i = 1; i <= NR; i++) {
            label = "probe, " length_of[i] (length_of[i] == 1 ? " instruction" : " instructions")
            if (length_of[i] == 0) label = "probe, no filter"
            if (i == NR) label = "sumbare_query"
            added = i == 1 || i == NR ? "-" : sprintf("%.0f", us[i] - us[1])
            share = i == 1 || i == NR ? "-" : sprintf("%.2f", (us[i] - us[1]) / us[NR])
            printf "| %s | %.0f | %.2f | %s | %s | %s |\n", label, us[i], ratio[i], added, share, rss[i]
        }
    }' "$out/times"
