# Shell functions (sourced, not run) for building from Debian's own source packages:
#   debian_source_entries     adds deb-src entries for the mirrors already configured in
#                             /etc/apt when there are none (apt-get source needs them);
#   fetch_source <package>    fetches and unpacks the package's source into $SRC once and
#                             prints its folder. Tries the versions the package lists offer,
#                             newest first, until one can be fetched (a mirror may lack the
#                             source of a version it has binaries of).
# The caller sets SUDO (empty when root) and SRC.

SRC_LIST=/etc/apt/sources.list.d/quarn-debian-src.sources

debian_source_entries() {
    if grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ 2>/dev/null ||
        grep -qs '^deb-src ' /etc/apt/sources.list 2>/dev/null; then
        return 0
    fi
    echo "debian-source: adding deb-src entries ($SRC_LIST)" >&2
    tmp=$(mktemp)
    for f in /etc/apt/sources.list.d/debian.sources; do
        [ -f "$f" ] && sed -e 's/^Types:.*/Types: deb-src/' "$f" >>"$tmp"
    done
    if [ -f /etc/apt/sources.list ]; then
        sed -n 's/^deb \(.*\)$/deb-src \1/p' /etc/apt/sources.list >"$tmp.list"
        [ -s "$tmp.list" ] && $SUDO cp "$tmp.list" /etc/apt/sources.list.d/quarn-debian-src.list
        rm -f "$tmp.list"
    fi
    if [ -s "$tmp" ]; then
        $SUDO cp "$tmp" "$SRC_LIST"
        $SUDO chmod 644 "$SRC_LIST"
    fi
    rm -f "$tmp"
    $SUDO apt-get update -q
}

fetch_source() {
    package=$1
    if ! ls "$SRC/$package"-*.fetched >/dev/null 2>&1; then
        for version in $(apt-cache showsrc "$package" | sed -n 's/^Version: //p' | sort -rV); do
            rm -rf "${SRC:?}/$package"-*/ "$SRC/$package"_*
            if (cd "$SRC" && apt-get source -q --download-only "$package=$version" >&2); then
                (cd "$SRC" && dpkg-source --no-check -x "${package}_$(echo "$version" | sed 's/^[0-9]*://').dsc" >&2)
                touch "$SRC/$package-$version.fetched"
                break
            fi
        done
    fi
    ls -d "$SRC/$package"-*/ | head -n 1
}
