#!/usr/bin/env bash
# Builds Sumora's image for another architecture (container/build --arch) and
# tests what this machine can without running a foreign container: the
# image's architecture fields, every program in it an ELF file of that
# architecture with no loader, the whole black-box suite run against the
# image's own programs under qemu-user-static (exact bytes, empty stderr,
# exit 0), and lighttpd's check of the image's config (lighttpd -tt) under
# qemu, inside the image's root file system. Removes its image afterwards.
#   foreign_image_test.sh ARCH BUILD_DIR
#     ARCH       arm64 or armhf
#     BUILD_DIR  a release build tree of this machine (for blackbox_tests)
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/../.." && pwd)"
arch=$1
build_dir=$(cd "$2" && pwd)
. "$top/scripts/packages.sh"
need_packages buildah qemu-user-static python3 binutils

case "$arch" in
arm64) oci=arm64 variant=v8 qemu=qemu-aarch64-static machine=AArch64 class=ELF64 ;;
armhf) oci=arm variant=v7 qemu=qemu-arm-static machine=ARM class=ELF32 ;;
*) echo "usage: foreign_image_test.sh arm64|armhf BUILD_DIR" >&2; exit 2 ;;
esac
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")
image="localhost/sumora-foreign-test:$version-$arch-$$"
work=$(mktemp -d /tmp/sumora-foreign-test.XXXXXX)
. "$here/../check_lib.sh" # check, equals, blackbox_suite; failures and checks start at 0
cleanup() {
    buildah rmi "$image" >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM


echo "building $image"
if ! "$top/container/build" --arch "$arch" --tag "$image" >"$work/build.log" 2>&1; then
    cat "$work/build.log"
    echo "FAIL container/build --arch $arch"
    exit 1
fi
check "container/build prints the image name last" equals "$(tail -n 1 "$work/build.log")" "$image"

# The image as a registry would hold it: its configuration and its one layer,
# unpacked into a root file system here.
buildah push --quiet "$image" "dir:$work/image" >/dev/null
read -r cfg_arch cfg_variant cfg_os layers < <(python3 - "$work/image" <<'PY'
import json, os, sys
d = sys.argv[1]
m = json.load(open(os.path.join(d, "manifest.json")))
c = json.load(open(os.path.join(d, m["config"]["digest"].split(":")[1])))
print(c.get("architecture"), c.get("variant"), c.get("os"), len(m["layers"]))
PY
)
check "architecture field is $oci" equals "$cfg_arch" "$oci"
check "variant field is $variant" equals "$cfg_variant" "$variant"
check "os field is linux" equals "$cfg_os" "linux"
check "one layer" equals "$layers" 1
mkdir "$work/rootfs"
layer=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["layers"][0]["digest"].split(":")[1])' \
    "$work/image/manifest.json")
tar -xzf "$work/image/$layer" -C "$work/rootfs"
rootfs=$work/rootfs

# Each program: an executable of the image's architecture that needs no loader.
elf_of_arch() {
    readelf -h "$1" | grep -q "Class: *$class" &&
        readelf -h "$1" | grep -q "Machine: *$machine" &&
        ! readelf -l "$1" | grep -q INTERP
}
for program in cgi-bin/sumbare_query cgi-bin/sumbare_body cgi-bin/ajax/sumbare_either \
    cgi-bin/sumpage_query cgi-bin/sumpage_body; do
    check "/srv/sumora/$program is a static $machine program" elf_of_arch "$rootfs/srv/sumora/$program"
done
check "the health check is a static $machine program" elf_of_arch "$rootfs/usr/libexec/sumora/healthcheck"
check "lighttpd is a $machine program" bash -c "readelf -h '$rootfs/usr/sbin/lighttpd' | grep -q 'Machine: *$machine'"

# The whole black-box suite against the image's programs, each started under
# qemu: the same bytes as on this machine.
check "the black-box suite passes against the image's programs under qemu" \
    blackbox_suite "$build_dir" "$rootfs/srv/sumora/cgi-bin" "$qemu"

# lighttpd's own check of the image's config, modules loaded, under qemu with
# the image's root as qemu's prefix, so that the image's loader, libraries,
# modules and absolute paths are the ones read.
config_check() {
    "$qemu" -L "$rootfs" "$rootfs/usr/sbin/lighttpd" -tt -f /etc/sumora/lighttpd.conf >"$work/tt.log" 2>&1 ||
        { cat "$work/tt.log"; return 1; }
    [ ! -s "$work/tt.log" ] || { cat "$work/tt.log"; return 1; }
}
check "lighttpd -tt accepts the image's config under qemu" config_check

echo "$((checks - failures)) of $checks checks passed"
[ "$failures" -eq 0 ]
