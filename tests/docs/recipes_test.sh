#!/usr/bin/env bash
# Runs every recipe of the guides as printed (README.md, docs/*.md), each in
# private namespaces so that nothing of it lasts on the machine; see
# recipes_test.py for what is checked and for the markers in the Markdown.
#   recipes_test.sh [NAME...]
# Needs root and network, PID and mount namespaces with overlayfs; otherwise it
# says why and exits 77 (skipped).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

skip() {
    echo "SKIP: the guides' recipes: $*"
    exit 77
}
[ "$(id -u)" -eq 0 ] || skip "they run as root, as the guides say"
command -v unshare >/dev/null || skip "no unshare (util-linux)"
probe=$(mktemp -d /tmp/sumora-recipe-probe.XXXXXX)
trap 'rmdir "$probe" 2>/dev/null || true' EXIT
# shellcheck disable=SC2016 # the inner shell expands $1
unshare --net --mount --pid --fork --mount-proc --propagation private bash -c '
    mount -t tmpfs tmpfs "$1" && mkdir "$1/u" "$1/w" &&
        mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/u,workdir=$1/w" /etc &&
        ip link set lo up' _ "$probe" 2>/dev/null ||
    skip "cannot make network, PID and mount namespaces with an overlay over /etc here"
# exec ends this shell, and its trap with it: the probe's folder goes first.
rmdir "$probe"
trap - EXIT
exec python3 "$here/recipes_test.py" "$@"
