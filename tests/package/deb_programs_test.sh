#!/usr/bin/env bash
# Checks the programs inside a built .deb of any architecture without
# installing it: its Architecture and Static-Built-Using fields, each program
# a static PIE of that architecture with no loader, and the whole black-box
# suite against the programs as unpacked from the package (stripped, at their
# installed paths), started under qemu-user-static for another architecture.
#   deb_programs_test.sh DEB BUILD_DIR
#     BUILD_DIR  a release build tree of this machine (for blackbox_tests)
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/../.." && pwd)"
deb=$1
build_dir=$(cd "$2" && pwd)
. "$top/scripts/packages.sh"
need_packages dpkg binutils

arch=$(dpkg-deb -f "$deb" Architecture)
wrapper=
case "$arch" in
"$(dpkg --print-architecture)") machine=$(readelf -h /bin/sh | sed -n 's/^ *Machine: *//p') ;;
arm64) machine=AArch64 wrapper=qemu-aarch64-static ;;
armhf) machine=ARM wrapper=qemu-arm-static ;;
*) echo "SKIP: no emulator known for $arch"; exit 77 ;;
esac
[ -z "$wrapper" ] || need_packages qemu-user-static
work=$(mktemp -d /tmp/sumora-deb-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
. "$here/../check_lib.sh" # check, equals, blackbox_suite; failures and checks start at 0

musl=$(dpkg-query -W -f='${source:Package} (= ${source:Version})' "musl-dev:$arch" 2>/dev/null)
check "Static-Built-Using names $arch's musl once" equals "$(dpkg-deb -f "$deb" Static-Built-Using)" "$musl"
dpkg-deb -x "$deb" "$work/root"
cgi=$work/root/usr/lib/cgi-bin/sumora
static_pie() {
    readelf -h "$1" | grep -q "Machine: *$machine" &&
        readelf -h "$1" | grep -q "Type: *DYN" &&
        ! readelf -l "$1" | grep -q INTERP &&
        ! readelf -d "$1" | grep -q NEEDED
}
for program in sumbare_query sumbare_body ajax/sumbare_either sumpage_query sumpage_body; do
    check "$program is a static PIE for $machine" static_pie "$cgi/$program"
done
check "the black-box suite passes against the packaged $arch programs${wrapper:+ under qemu}" \
    blackbox_suite "$build_dir" "$cgi" "$wrapper"
echo "$((checks - failures)) of $checks checks passed"
[ "$failures" -eq 0 ]
