# shellcheck shell=bash
# Sourced by container/build and the container test: unpacks busybox-static's
# one static binary without installing the package. busybox-static conflicts
# with the busybox package that the server tests run, so it is never listed in
# need_packages: apt-get downloads the .deb and dpkg-deb unpacks it.

# fetch_busybox_static DIR: leaves the binary at DIR/busybox and prints that
# path. Retries a few times: apt's lists may be locked by a running apt-get.
fetch_busybox_static() {
    local dir=$1 attempt deb as_root=()
    [ "$(id -u)" -eq 0 ] || as_root=(sudo)
    mkdir -p "$dir/deb"
    for attempt in 1 2 3 4 5; do
        # Run in the folder it downloads into; -o keeps apt from warning that
        # its sandbox user cannot write a private temporary folder.
        if (cd "$dir/deb" && apt-get -q -o APT::Sandbox::User=root download busybox-static) \
            >"$dir/download.log" 2>&1; then
            break
        fi
        [ "$attempt" -eq 5 ] && { cat "$dir/download.log" >&2; return 1; }
        # A fresh machine may have no package lists yet.
        [ "$attempt" -eq 1 ] && "${as_root[@]}" apt-get update -qq >>"$dir/download.log" 2>&1
        sleep 10
    done
    deb=$(find "$dir/deb" -name "busybox-static_*.deb" | head -n 1)
    dpkg-deb -x "$deb" "$dir/unpacked"
    cp "$dir/unpacked/bin/busybox" "$dir/busybox"
    echo "$dir/busybox"
}
