#!/usr/bin/env bash
# Builds the three images and the manifest list over them with
# container/build --arch all, under a name of the test's own, and checks the
# list: one entry per architecture with the right platform, each pointing at
# that architecture's image, and podman resolving the list's name to this
# machine's image. Removes the list and the images afterwards.
#   manifest_test.sh
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/../.." && pwd)"
. "$top/scripts/packages.sh"
need_packages buildah podman python3

name="localhost/sumora-manifest-test:$$"
work=$(mktemp -d /tmp/sumora-manifest-test.XXXXXX)
cleanup() {
    local arch
    buildah manifest rm "$name" >/dev/null 2>&1
    for arch in amd64 arm64 armhf; do buildah rmi "$name-$arch" >/dev/null 2>&1; done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
. "$here/../check_lib.sh" # check, equals; failures and checks start at 0

echo "building $name over three architectures"
if ! "$top/container/build" --arch all --tag "$name" >"$work/build.log" 2>&1; then
    tail -n 40 "$work/build.log"
    echo "FAIL container/build --arch all"
    exit 1
fi
check "container/build prints the list's name last" equals "$(tail -n 1 "$work/build.log")" "$name"

buildah manifest inspect "$name" >"$work/list.json"
# The digest of each image's manifest as the list must name it.
for arch in amd64 arm64 armhf; do
    buildah push --quiet "$name-$arch" "dir:$work/$arch" >/dev/null
    echo "$arch sha256:$(sha256sum <"$work/$arch/manifest.json" | cut -d' ' -f1)"
done >"$work/digests"
entries=$(python3 - "$work/list.json" "$work/digests" <<'PY'
import json, sys
listed = json.load(open(sys.argv[1]))
digests = dict(line.split() for line in open(sys.argv[2]))
names = {"amd64": ("amd64", None), "arm64": ("arm64", "v8"), "armhf": ("arm", "v7")}
found = []
for entry in listed["manifests"]:
    p = entry["platform"]
    for arch, (oci, variant) in names.items():
        if p["architecture"] == oci and p.get("variant") == variant and p["os"] == "linux" \
                and entry["digest"] == digests[arch]:
            found.append(arch)
print(" ".join(sorted(found)), len(listed["manifests"]))
PY
)
check "the list holds exactly the amd64, arm64/v8 and arm/v7 images" equals "$entries" "amd64 arm64 armhf 3"
native=$(dpkg --print-architecture)
check "podman resolves the list to the $native image" equals \
    "$(podman image inspect --format '{{.Id}}' "$name" 2>/dev/null)" \
    "$(podman image inspect --format '{{.Id}}' "$name-$native")"
echo "$((checks - failures)) of $checks checks passed"
[ "$failures" -eq 0 ]
