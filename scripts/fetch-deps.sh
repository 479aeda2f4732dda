#!/bin/sh
# Download Debian's arm64 -dev packages and unpack them under DIR/root.
# Usage: fetch-deps.sh DIR PACKAGE...
# The packages are only unpacked, never installed, so the host stays clean.
set -eu
dir=$1
shift
mkdir -p "$dir/debs" "$dir/root"
for pkg in "$@"; do
	stamp="$dir/root/.$pkg.unpacked"
	[ -e "$stamp" ] && continue
	( cd "$dir/debs" && apt-get download "$pkg:arm64" >/dev/null 2>&1 ) || {
		echo "fetch-deps: cannot download $pkg:arm64 (is the arm64 architecture added to dpkg?)" >&2
		exit 1
	}
	for deb in "$dir/debs/${pkg}_"*_arm64.deb; do
		dpkg-deb -x "$deb" "$dir/root"
	done
	touch "$stamp"
done
