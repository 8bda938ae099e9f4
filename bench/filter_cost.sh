#!/usr/bin/env bash
# What a seccomp filter would cost a CGI program, which is a process per
# request: fork+exec+wait of a probe that installs a filter of 1, 21 and 38
# instructions (the lengths of the responders' worker and supervisor
# filters on x86_64), against the same probe without a filter and against
# sumbare_query itself, in shuffled rounds (bench/spawn_timer.c). The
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
probes=()
for length in 0 1 21 38; do
    musl-gcc -O2 -static -idirafter /usr/include -idirafter "/usr/include/$triplet" -DINSTRUCTIONS="$length" \
        -o "$out/filter_$length" bench/filter_probe.c
    probes+=("$out/filter_$length")
done
printf 'first=3&second=4' >"$out/body"
echo "fork+exec+wait, median microseconds and median ratio to the probe without a filter, $rounds rounds"
echo "(program, us, ratio, peak RSS KiB):"
"$out/spawn_timer" "$rounds" "$out/body" "${probes[@]}" "$out/build/cgi-bin/sumbare_query"
