#!/usr/bin/env bash
# The nanopb runtime (pb_common.c, pb_encode.c and their headers) that the
# firmware compiles in all three builds. Debian packages only the generator,
# so the runtime comes from Debian's source package of the same version,
# fetched with apt-get source through a private deb-src list (the machine's
# own apt configuration is left alone) into a cache:
#
#   $NANOPB_CACHE/current -> <version>/   the unpacked source tree
#
# Idempotent; only the first run per version touches the network.
set -euo pipefail

cache=${NANOPB_CACHE:-/var/cache/lumivant/nanopb}
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

version=$(dpkg-query -W -f='${Version}' nanopb 2>/dev/null || true)
if [ -z "$version" ]; then
    echo "setup.d/nanopb.sh: package nanopb is not installed" >&2
    exit 1
fi

dir="$cache/$version"
if [ -f "$dir/.complete" ] && [ "$(readlink "$cache/current" 2>/dev/null)" = "$version" ]; then
    exit 0
fi

echo "setup.d/nanopb.sh: fetching the nanopb $version source package"
"${sudo_cmd[@]}" rm -rf "$dir"
"${sudo_cmd[@]}" mkdir -p "$dir/apt/lists/partial" "$dir/apt/archives/partial" "$dir/fetch"
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
# The mirror this machine installs its packages from, for the matching sources.
mirror=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' 2>/dev/null |
    awk -v s="$suite" '$2 == s && $3 == "main" { print $1; exit }')
echo "deb-src ${mirror:-http://deb.debian.org/debian/} $suite main" |
    "${sudo_cmd[@]}" tee "$dir/apt/sources.list" >/dev/null
# Sources indexes are checked against the signed release file as usual.
apt_opts=(-o "Dir::Etc::SourceList=$dir/apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o "Dir::State::Lists=$dir/apt/lists" -o "Dir::Cache::Archives=$dir/apt/archives"
    -o APT::Sandbox::User=root -o DPkg::Lock::Timeout=600)
"${sudo_cmd[@]}" apt-get "${apt_opts[@]}" update -q
(cd "$dir/fetch" && "${sudo_cmd[@]}" apt-get "${apt_opts[@]}" source --download-only -q "nanopb=$version")
# apt checked the files against the signed index; the .dsc's own signature
# needs Debian's keyring, which is not needed for anything else.
"${sudo_cmd[@]}" dpkg-source -q -x "$dir/fetch/nanopb_${version#*:}.dsc" "$dir/src" 2>&1 |
    grep -v "verify inline signature\|Can't check signature" || true
for f in pb.h pb_common.h pb_common.c pb_encode.h pb_encode.c; do
    if [ ! -f "$dir/src/$f" ]; then
        echo "setup.d/nanopb.sh: $f missing from the nanopb source package" >&2
        exit 1
    fi
done
"${sudo_cmd[@]}" rm -rf "$dir/apt" "$dir/fetch" "$dir"/*.tar.* "$dir"/*.dsc
echo "$version" | "${sudo_cmd[@]}" tee "$dir/version" >/dev/null
"${sudo_cmd[@]}" ln -sfn "$version" "$cache/current"
"${sudo_cmd[@]}" touch "$dir/.complete"
