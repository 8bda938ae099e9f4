# Sourced by the scripts in this folder: installs the Debian packages that a
# step needs and the machine lacks, or says exactly what is missing.

# need_packages PACKAGE...
need_packages() {
    local missing=() package
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0

    if ! command -v apt-get >/dev/null 2>&1; then
        echo "Missing packages (install them, then run this again): ${missing[*]}" >&2
        exit 1
    fi
    echo "Installing: ${missing[*]}"
    as_root apt-get update -qq
    as_root apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# as_root COMMAND...: runs a package command as root (through sudo when not
# root), without questions.
as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        DEBIAN_FRONTEND=noninteractive "$@"
    elif command -v sudo >/dev/null 2>&1; then
        sudo DEBIAN_FRONTEND=noninteractive "$@"
    else
        echo "Needs root, and there is no sudo: $*" >&2
        exit 1
    fi
}

# need_foreign_arch ARCH: lets dpkg install packages of architecture ARCH
# (for a cross build's target libraries), once.
need_foreign_arch() {
    [ "$1" = "$(dpkg --print-architecture)" ] && return 0
    dpkg --print-foreign-architectures | grep -qxF "$1" && return 0
    echo "Adding the foreign architecture $1 to dpkg"
    as_root dpkg --add-architecture "$1"
    as_root apt-get update -qq
}

# need_command COMMAND PACKAGE: installs PACKAGE only when COMMAND is not on
# PATH, for tools that may come from elsewhere (Node.js ships its own npm).
need_command() {
    command -v "$1" >/dev/null 2>&1 || need_packages "$2"
}

# fetch_packages ARCH DIR PACKAGE...: downloads the Debian packages of
# architecture ARCH named and the libraries they depend on (the lib* and
# zlib* packages among their Depends and Pre-Depends, followed through), and
# unpacks them all into DIR, installing none: an image for another
# architecture takes its files from there.
fetch_packages() {
    local arch=$1 dir=$2 package dependency deb attempt
    shift 2
    local todo=("$@") done=" "
    mkdir -p "$dir" "$dir.debs"
    while [ ${#todo[@]} -gt 0 ]; do
        package=${todo[0]}
        todo=("${todo[@]:1}")
        case "$done" in *" $package "*) continue ;; esac
        done+="$package "
        for dependency in $(apt-cache depends --important "$package:$arch" 2>/dev/null |
            sed -n 's/^ *\(Pre\)\{0,1\}Depends: \([^<> :]*\).*/\2/p' | grep -E '^(lib|zlib)'); do
            todo+=("$dependency")
        done
    done
    for package in $done; do
        for attempt in 1 2 3; do
            # -o keeps apt from warning that its sandbox user cannot write here.
            (cd "$dir.debs" && apt-get -q -o APT::Sandbox::User=root download "$package:$arch") \
                >"$dir.debs/download.log" 2>&1 && break
            [ "$attempt" -eq 3 ] && { cat "$dir.debs/download.log" >&2; return 1; }
            # A fresh machine may have no package lists of that architecture yet.
            [ "$attempt" -eq 1 ] && as_root apt-get update -qq
            sleep 5
        done
    done
    for deb in "$dir.debs"/*.deb; do dpkg-deb -x "$deb" "$dir"; done
}
