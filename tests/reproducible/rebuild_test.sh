#!/usr/bin/env bash
# Builds every artifact twice from two clones of this repository's HEAD and
# compares them: the Debian packages (sumora, sumora-fastcgi) and the container image of each
# architecture asked for, and the source package. The two builds differ in
# everything a build should not depend on: the clone's path (and its
# length), the umask, the time zone, the locale and the time of day. Every
# artifact must be byte for byte the same (the image: the same image ID);
# where one is not, diffoscope shows how (when installed). Prints the
# checksums side by side. Removes its clones and images afterwards, and
# leaves the first build's source package and .debs in build/rebuild/.
#   rebuild_test.sh [ARCH...]      default: amd64 arm64 armhf
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/../.." && pwd)"
. "$top/scripts/packages.sh"
need_packages git buildah diffoscope-minimal
arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=(amd64 arm64 armhf)

work=$(mktemp -d /tmp/sumora-rebuild.XXXXXX)
chmod 755 "$work"
images=()
cleanup() {
    local image
    for image in "${images[@]}"; do buildah rmi "$image" >/dev/null 2>&1; done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Two clones at paths of different lengths, both of the commit checked out
# here (uncommitted changes are not part of a published build).
first=$work/a/sumora
second=$work/a-much-longer-folder-name/nested/sumora-clone
for clone in "$first" "$second"; do
    git clone --quiet --no-hardlinks "$top" "$clone" || { echo "FAIL cloning $top"; exit 1; }
done

# build NAME CLONE UMASK TZ LOCALE: every artifact of one clone, in its own
# environment, logged to $work/NAME.log.
build() {
    local name=$1 clone=$2 arch
    (
        umask "$3"
        export TZ=$4 LC_ALL=$5 LANG=$5
        cd "$clone" || exit 1
        for arch in "${arches[@]}"; do
            scripts/package --arch "$arch" || exit 1
            container/build --arch "$arch" --tag "localhost/sumora-rebuild-$name-$$:$arch" || exit 1
        done
    ) >"$work/$name.log" 2>&1
}
for arch in "${arches[@]}"; do
    images+=("localhost/sumora-rebuild-first-$$:$arch" "localhost/sumora-rebuild-second-$$:$arch")
done
echo "building twice: ${arches[*]}"
build first "$first" 022 UTC C.UTF-8 &
first_pid=$!
sleep 7 # so that the two builds never share a second
build second "$second" 077 Pacific/Kiritimati POSIX &
second_pid=$!
status=0
wait "$first_pid" || { tail -n 40 "$work/first.log"; echo "FAIL the first build"; status=1; }
wait "$second_pid" || { tail -n 40 "$work/second.log"; echo "FAIL the second build"; status=1; }
[ "$status" -eq 0 ] || exit 1

failures=0
checks=0
# same NAME FIRST SECOND: one artifact's two checksums side by side.
same() {
    local a b
    checks=$((checks + 1))
    a=$2 b=$3
    if [ -n "$a" ] && [ "$a" = "$b" ]; then
        printf 'ok   %s\n       first  %s\n       second %s\n' "$1" "$a" "$b"
    else
        printf 'FAIL %s\n       first  %s\n       second %s\n' "$1" "$a" "$b"
        failures=$((failures + 1))
        return 1
    fi
}
sum() { sha256sum "$1" 2>/dev/null | cut -d' ' -f1; }
explain() { command -v diffoscope >/dev/null 2>&1 && diffoscope --text - "$1" "$2" | head -n 60; }

version=$(cd "$first" && dpkg-parsechangelog -S Version)
rm -rf "$top/build/rebuild"
mkdir -p "$top/build/rebuild"
cp "$first/build/package/sumora_$version".* "$first/build/package/"sumora*_"${version}"_*.deb "$top/build/rebuild/"
echo "sha256 of each artifact (of its configuration for an image: its ID)"
for file in "sumora_$version.tar.xz" "sumora_$version.dsc"; do
    same "$file" "$(sum "$first/build/package/$file")" "$(sum "$second/build/package/$file")" ||
        explain "$first/build/package/$file" "$second/build/package/$file"
done
for arch in "${arches[@]}"; do
    for file in "sumora_${version}_$arch.deb" "sumora-fastcgi_${version}_$arch.deb"; do
        same "$file" "$(sum "$first/build/package/$file")" "$(sum "$second/build/package/$file")" ||
            explain "$first/build/package/$file" "$second/build/package/$file"
    done
    same "image $arch (ID)" \
        "$(buildah inspect --type image --format '{{.FromImageID}}' "localhost/sumora-rebuild-first-$$:$arch")" \
        "$(buildah inspect --type image --format '{{.FromImageID}}' "localhost/sumora-rebuild-second-$$:$arch")"
done
echo "$((checks - failures)) of $checks artifacts the same on both builds"
[ "$failures" -eq 0 ]
